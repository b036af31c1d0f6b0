#include "platform/network.hpp"

#include "platform/bundled_gdal.hpp"
#include "platform/gdal_errors.hpp"

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace vorn::net {

namespace {

constexpr const char* MAX_RETRY = "GDAL_HTTP_MAX_RETRY";
constexpr const char* RETRY_DELAY = "GDAL_HTTP_RETRY_DELAY";
constexpr const char* RETRY_CODES = "GDAL_HTTP_RETRY_CODES";

// Curl's words for a connection that broke or a body that stopped short:
// the bytes may well come on another try.
constexpr const char* BROKEN[] = {
    "reset",              // "Connection reset by peer", "Connection was reset"
    "transfer closed",    // "transfer closed with N bytes remaining to read"
    "Recv failure",       // the read side of a broken connection
    "Send failure",
    "Empty reply",        // the server closed before answering
    "end of file",        // TLS: "The TLS connection was non-properly terminated"
    "non-properly terminated",
    "stream",             // an HTTP/2 stream reset
};

// Its first line, without the spaces that end it: GDAL 3.12 follows a
// status with the server's body ("416: Range downloading not supported by
// this server: ...\n"), and a cause is one line of a message.
void copy_text(char* out, std::size_t size, const char* text) noexcept {
    std::snprintf(out, size, "%.*s", static_cast<int>(std::strcspn(text, "\r\n")), text);
    for (std::size_t n = std::strlen(out); n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t'); --n)
        out[n - 1] = '\0';
}

}  // namespace

RetryPolicy RetryPolicy::current() {
    RetryPolicy p;
    if (const char* v = CPLGetConfigOption(MAX_RETRY, nullptr)) {
        p.max_retry = std::max(0, std::atoi(v));
        // A caller who sets the count but not the delay asked for GDAL's own retries.
        p.first_delay = 30.0;
    }
    if (const char* v = CPLGetConfigOption(RETRY_DELAY, nullptr)) p.first_delay = std::max(0.0, CPLAtof(v));
    if (const char* v = CPLGetConfigOption(RETRY_CODES, nullptr)) copy_text(p.codes, sizeof p.codes, v);
    return p;
}

double RetryPolicy::delay(int retry) const {
    // As GDAL: doubling, with a little jitter so that many readers that met
    // the same throttle do not come back at one instant.
    thread_local std::minstd_rand jitter(std::random_device{}());
    double d = first_delay;
    for (int i = 1; i < retry; ++i) d *= 2.0 + std::uniform_real_distribution<double>(0, 0.5)(jitter);
    return d;
}

bool RetryPolicy::retriable_status(int status) const {
    if (codes[0] != '\0') {
        if (EQUAL(codes, "ALL")) return status >= 400;
        char text[16];
        std::snprintf(text, sizeof text, "%d", status);
        return status > 0 && std::strstr(codes, text) != nullptr;
    }
    return status == 429 || status == 500 || (status >= 502 && status <= 504);
}

DefaultRetrySettings::DefaultRetrySettings() {
    if (CPLGetConfigOption(MAX_RETRY, nullptr) == nullptr) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", DEFAULT_MAX_RETRY);
        CPLSetThreadLocalConfigOption(MAX_RETRY, text);
        set_retry = true;
        if (CPLGetConfigOption(RETRY_DELAY, nullptr) == nullptr) {
            std::snprintf(text, sizeof text, "%.3f", DEFAULT_RETRY_DELAY);
            CPLSetThreadLocalConfigOption(RETRY_DELAY, text);
            set_delay = true;
        }
    }
}

DefaultRetrySettings::~DefaultRetrySettings() {
    // Only unset options were set, so unsetting restores the thread's own.
    if (set_retry) CPLSetThreadLocalConfigOption(MAX_RETRY, nullptr);
    if (set_delay) CPLSetThreadLocalConfigOption(RETRY_DELAY, nullptr);
}

void KeepRequestCause::reset() noexcept {
    status = -1;
    message[0] = '\0';
}

void KeepRequestCause::keep(CPLErr level, CPLErrorNum, const char* text) noexcept {
    if (level == CE_Debug) {
        // "Request for 0-99 failed with response_code=503",
        // "PRead(URL), 0-99: response_code=206, msg=transfer closed ...",
        // "DownloadRegion(URL): response_code=0, msg=...", "Got response_code=404".
        const char* code = std::strstr(text, "response_code=");
        if (code == nullptr) return;
        status = std::atoi(code + std::strlen("response_code="));
        if (const char* msg = std::strstr(code, "msg=")) copy_text(message, sizeof message, msg + 4);
        return;
    }
    if (level >= CE_Failure) {
        // DownloadRegion's "404: <curl message>" and the like: GDAL's own failure text.
        copy_text(message, sizeof message, text);
    }
}

DebugLinesOnThisThread::DebugLinesOnThisThread() {
    if (const char* v = CPLGetThreadLocalConfigOption("CPL_DEBUG", nullptr)) {
        previous = v;
        had_previous = true;
    }
    CPLSetThreadLocalConfigOption("CPL_DEBUG", "ON");
}

DebugLinesOnThisThread::~DebugLinesOnThisThread() {
    CPLSetThreadLocalConfigOption("CPL_DEBUG", had_previous ? previous.c_str() : nullptr);
}

Verdict classify(std::size_t got, std::size_t size, const KeepRequestCause& cause,
                 const RetryPolicy& policy) {
    if (got >= size) return Verdict::complete;
    if (policy.retriable_status(cause.status)) return Verdict::transient;
    if (cause.message[0] != '\0') {
        // A timeout is not retried: GDAL_HTTP_TIMEOUT and GDAL_HTTP_LOW_SPEED_TIME
        // are the caller's bound on a stall, which another try would multiply.
        if (std::strstr(cause.message, "timed out") != nullptr) return Verdict::failed;
        for (const char* word : BROKEN)
            if (std::strstr(cause.message, word) != nullptr) return Verdict::transient;
    }
    // A whole answer of fewer bytes: the file ends first.
    if ((cause.status == 200 || cause.status == 206 || cause.status == -1) && got > 0 &&
        cause.message[0] == '\0')
        return Verdict::ended;
    return Verdict::failed;
}

void describe_cause(const KeepRequestCause& cause, char* out, std::size_t size) noexcept {
    const bool http_error = cause.http_error() != 0;
    if (http_error && cause.message[0] != '\0')
        std::snprintf(out, size, "HTTP response code: %d - %s", cause.status, cause.message);
    else if (http_error)
        std::snprintf(out, size, "HTTP response code: %d", cause.status);
    else if (cause.message[0] != '\0')
        std::snprintf(out, size, "CURL error: %s", cause.message);
    else if (size > 0)
        out[0] = '\0';
}

FileHandle open_network_file(const char* path, std::string* cause,
                             const std::string& earlier_cause) {
    KeepLastFailure kept;
    FileHandle file;
    {
        const DefaultRetrySettings retries;
        const GdalErrorGuard guard(kept);
        // The file system's own error (the HTTP status, curl's message, a
        // missing credential), else the last failure GDAL raised.
        const auto failure = [&kept] {
            const char* why = VSIGetLastErrorMsg();
            return std::string(why != nullptr && why[0] != '\0' ? why : kept.text);
        };
        VSIErrorReset();
        file = FileHandle(VSIFOpenExL(path, "rb", TRUE));
        if (!file && cause != nullptr) {
            *cause = failure();
            if (cause->empty() && earlier_cause.empty()) {
                // GDAL remembers a URL that failed and refuses it again
                // without asking, and without a cause: a second open of it
                // in this process (a task retried, a cell run again) has it
                // forgotten and asks once more, so it says why too (or opens
                // a file put there since).
                VSICurlPartialClearCache(path);
                kept = {};
                VSIErrorReset();
                file = FileHandle(VSIFOpenExL(path, "rb", TRUE));
                if (!file) *cause = failure();
            }
        }
        if (!file && cause != nullptr) {
            if (cause->empty()) *cause = earlier_cause;
            // A failed TLS handshake says which CA certificates were tried.
            *cause = platform::with_ca_trust(std::move(*cause));
        }
        VSIErrorReset();
    }
    return file;
}

}  // namespace vorn::net
