#include "analytics/usage_http_async_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "analytics/usage_environment.h"
#include "analytics/usage_network_util.h"
#include "analytics/usage_util.h"
#include "http/http_request.h"
#include "platform/main_loop.h"

namespace strombel::analytics {

namespace {

enum Outcome { kSuccess = 0, kFailure = 1, kCancel = 2 };

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Turns the HTTP client's messages into the task's three outcomes.
class UsageHttpAsyncTask::ConnectionDelegate final : public http::HttpRequestDelegate {
public:
    explicit ConnectionDelegate(UsageHttpAsyncTask& task) : task_(task) {}

    void requestDidReceiveResponseHeaders(http::HttpRequest& request, const http::HttpHeaders&) override {
        UsageUtil::log(2, "Usage: HTTP connection delegate received response[{} {}]", request.responseStatusCode(),
                       request.url());
    }

    void requestFinished(http::HttpRequest& request) override {
        UsageHTTPResponse response = responseOf(request);
        if (response.statusCode >= 200 && response.statusCode <= 299) {
            UsageNetworkUtil::setLastNetworkOperationError(std::nullopt);
            task_.finish(kSuccess, response);
        } else {
            response.error = platform::Error::make("Failed to load url", 4,
                                                   fmt::format("The server answered status {}", response.statusCode));
            UsageNetworkUtil::setLastNetworkOperationError(response.error);
            task_.finish(kFailure, response);
        }
    }

    void requestFailed(http::HttpRequest& request) override {
        UsageHTTPResponse response = responseOf(request);
        if (request.error() && http::isHttpError(*request.error(), http::HttpErrorCode::Authentication)) {
            task_.authenticationChallenged(response);
            return;
        }
        response.error = request.error();
        if (request.error() && http::isHttpError(*request.error(), http::HttpErrorCode::Cancelled)) {
            task_.finish(kCancel, response);
            return;
        }
        UsageNetworkUtil::setLastNetworkOperationError(response.error);
        task_.finish(kFailure, response);
    }

private:
    static UsageHTTPResponse responseOf(http::HttpRequest& request) {
        UsageHTTPResponse response;
        response.statusCode = request.responseStatusCode();
        response.body = request.responseData();
        response.headers = request.lowercasedResponseHeaders();
        return response;
    }

    UsageHttpAsyncTask& task_;
};

// ---- UsageHTTPResponse ----

std::string UsageHTTPResponse::description() const {
    return fmt::format("status:{} error:{} body:{}", statusCode, error ? error->description() : "(null)",
                       std::string(body.begin(), body.end()));
}

std::filesystem::path UsageHTTPResponse::filePath(int64_t secondsSince1970) {
    return UsageUtil::filePathDirectory() / fmt::format("usageResponse{}", secondsSince1970);
}

std::optional<std::filesystem::path> UsageHTTPResponse::saveToDisk(int64_t secondsSince1970) const {
    ArchiveValue::Dictionary headerEntries;
    for (const auto& [name, value] : headers) headerEntries.emplace(name, ArchiveValue(value));
    ArchiveValue::Dictionary entries;
    entries.emplace("statusCode", ArchiveValue(statusCode));
    entries.emplace("body", ArchiveValue(body));
    entries.emplace("headers", ArchiveValue(std::move(headerEntries)));
    std::filesystem::path path = filePath(secondsSince1970);
    if (!UsageUtil::archiveObjectToFile(ArchiveValue(std::move(entries)), path)) return std::nullopt;
    UsageUtil::addSkipBackupAttributeToItemAtURL(path);
    return path;
}

std::optional<UsageHTTPResponse> UsageHTTPResponse::readFromURL(const std::filesystem::path& path) {
    std::optional<ArchiveValue> archived = UsageUtil::safeUnarchiveObjectWithFile(path);
    if (!archived || !archived->get<ArchiveValue::Dictionary>()) return std::nullopt;
    UsageHTTPResponse response;
    response.statusCode = static_cast<int32_t>(archived->integer("statusCode"));
    response.body = archived->bytes("body");
    if (const ArchiveValue* headers = archived->field("headers")) {
        if (const auto* entries = headers->get<ArchiveValue::Dictionary>()) {
            for (const auto& [name, value] : *entries) {
                if (const auto* text = value.get<std::string>()) response.headers.emplace(name, *text);
            }
        }
    }
    return response;
}

// ---- UsageHttpAsyncTask ----

std::shared_ptr<UsageHttpAsyncTask> UsageHttpAsyncTask::get(const std::string& url,
                                                            std::weak_ptr<UsageHttpAsyncTaskDelegate> delegate) {
    return sendMethod("GET", url, {}, {}, std::move(delegate));
}

std::shared_ptr<UsageHttpAsyncTask> UsageHttpAsyncTask::get(const std::string& url,
                                                            const std::map<std::string, std::string>& headerFields,
                                                            std::weak_ptr<UsageHttpAsyncTaskDelegate> delegate) {
    return sendMethod("GET", url, {}, headerFields, std::move(delegate));
}

std::shared_ptr<UsageHttpAsyncTask> UsageHttpAsyncTask::post(const std::string& url, const Bytes& body,
                                                             std::weak_ptr<UsageHttpAsyncTaskDelegate> delegate) {
    return sendMethod("POST", url, body, {}, std::move(delegate));
}

std::shared_ptr<UsageHttpAsyncTask> UsageHttpAsyncTask::post(const std::string& url, const Bytes& body,
                                                             const std::map<std::string, std::string>& headerFields,
                                                             std::weak_ptr<UsageHttpAsyncTaskDelegate> delegate) {
    return sendMethod("POST", url, body, headerFields, std::move(delegate));
}

std::shared_ptr<UsageHttpAsyncTask> UsageHttpAsyncTask::sendMethod(const std::string& method, const std::string& url,
                                                                   const Bytes& body,
                                                                   const std::map<std::string, std::string>& headerFields,
                                                                   std::weak_ptr<UsageHttpAsyncTaskDelegate> delegate,
                                                                   bool startImmediately, double timeoutInterval,
                                                                   int cachePolicy) {
    (void)cachePolicy;  // every request ignores local and remote caches
    std::shared_ptr<UsageHttpAsyncTask> task(new UsageHttpAsyncTask());
    task->method_ = method;
    task->url_ = url;
    task->requestURL_ = url;
    // "scheme://user:password@host...": the credential the address proposes.
    if (size_t scheme = url.find("://"); scheme != std::string::npos) {
        const size_t start = scheme + 3;
        const size_t end = std::min(url.find_first_of("/?#", start), url.size());
        const size_t at = url.rfind('@', end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            std::string_view userInfo(url.data() + start, at - start);
            const size_t colon = userInfo.find(':');
            task->credential_ = Credential{percentDecoded(userInfo.substr(0, colon)),
                                           colon == std::string_view::npos ? std::string()
                                                                           : percentDecoded(userInfo.substr(colon + 1))};
            task->requestURL_ = url.substr(0, start) + url.substr(at + 1);
        }
    }
    task->body_ = body;
    task->headers_ = headerFields;
    task->timeoutSeconds_ = std::max(1.0, std::trunc(timeoutInterval));
    task->delegate_ = std::move(delegate);
    task->loop_ = UsageEnvironment::current().mainLoop;
    if (startImmediately) task->startInRunLoop();
    return task;
}

UsageHttpAsyncTask::~UsageHttpAsyncTask() {
    if (connection_ && loop_) {
        // Requests belong to the main loop: one still held goes away there.
        std::shared_ptr<http::HttpRequest> request(std::move(connection_));
        std::shared_ptr<ConnectionDelegate> delegate(std::move(connectionDelegate_));
        loop_->post([request, delegate]() mutable {
            request->clearDelegatesAndCancel();
            request.reset();
        });
    }
}

void UsageHttpAsyncTask::startInRunLoop() {
    if (!loop_) return;
    loop_->post([self = shared_from_this()] { self->startOnLoop(); });
}

void UsageHttpAsyncTask::startOnLoop() {
    if (connection_ || done_) return;
    http::NetworkThread* network = UsageEnvironment::current().network;
    if (!network) return;
    connection_ = std::make_unique<http::HttpRequest>(requestURL_, *network);
    connectionDelegate_ = std::make_unique<ConnectionDelegate>(*this);
    connection_->setRequestMethod(method_);
    if (credentialSent_) {
        connection_->setUsername(credential_->user);
        connection_->setPassword(credential_->password);
    }
    for (const auto& [name, value] : headers_) connection_->addRequestHeader(name, value);
    if (!body_.empty() || method_ == "POST") connection_->setPostBody(body_);
    connection_->setTimeout(timeoutSeconds_);
    connection_->setUsesCookies(false);
    connection_->setDownloadCache(nullptr);
    connection_->setMaximumBodySize(kMaximumResponseBodySize);
    connection_->setDelegate(connectionDelegate_.get());
    connection_->startAsynchronous();
}

void UsageHttpAsyncTask::cancelTask() {
    if (!loop_) return;
    loop_->post([self = shared_from_this()] {
        if (self->done_) return;
        if (self->connection_) {
            self->connection_->clearDelegatesAndCancel();
        }
        self->finish(kCancel, UsageHTTPResponse{});
    });
}

void UsageHttpAsyncTask::authenticationChallenged(const UsageHTTPResponse& response) {
    if (response.statusCode == 401 && credential_ && !credentialSent_) {
        // Answered with the proposed credential: the same request again, with it.
        credentialSent_ = true;
        std::unique_ptr<http::HttpRequest> challenged = std::move(connection_);
        std::unique_ptr<ConnectionDelegate> challengedDelegate = std::move(connectionDelegate_);
        startOnLoop();
        return;
    }
    // Nothing (more) to answer with: the challenge is cancelled.
    UsageNetworkUtil::setLastNetworkOperationError(std::nullopt);
    finish(kFailure, response);
}

void UsageHttpAsyncTask::finish(int kind, const UsageHTTPResponse& response) {
    if (done_) return;
    done_ = true;
    // The request may go from inside its own message; the task stays until the end.
    std::shared_ptr<UsageHttpAsyncTask> self = shared_from_this();
    std::unique_ptr<http::HttpRequest> request = std::move(connection_);
    std::unique_ptr<ConnectionDelegate> connectionDelegate = std::move(connectionDelegate_);
    if (std::shared_ptr<UsageHttpAsyncTaskDelegate> delegate = delegate_.lock()) {
        if (kind == kSuccess) delegate->requestSuccessful(self, response);
        else if (kind == kFailure) delegate->requestDidFail(self, response);
        else delegate->requestDidCancel(self, response);
    }
}

std::string UsageHttpAsyncTask::queryDictionaryToString(const std::map<std::string, std::string>& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        if (!text.empty()) text += '&';
        text += fmt::format("{}={}", key, value);
    }
    return text;
}

std::map<std::string, std::string> UsageHttpAsyncTask::stringToQueryDictionary(const std::string& text) {
    std::map<std::string, std::string> query;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) {
            if (!part.empty()) query[std::string(part)] = "";
        } else {
            query[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

std::string UsageHttpAsyncTask::urlWithProtocol(const std::string& protocol, const std::string& host, int port,
                                                const std::string& path, const std::string& query) {
    std::string url = fmt::format("{}://{}", protocol.empty() ? "http" : protocol, host);
    if (port != 0 && port != 80) url += fmt::format(":{}", port);
    if (!path.empty()) url += fmt::format("/{}", path);
    if (!query.empty()) url += fmt::format("?{}", query);
    return url;
}

std::string UsageHttpAsyncTask::urlWithProtocol(const std::string& protocol, const std::string& host, int port,
                                                const std::string& path, const std::map<std::string, std::string>& query) {
    return urlWithProtocol(protocol, host, port, path, queryDictionaryToString(query));
}

}  // namespace strombel::analytics
