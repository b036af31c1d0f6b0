// Requests over GDAL's network file systems (/vsicurl/, /vsis3/, ...): what
// a failed one met, in GDAL's own words, and whether another try may help.
#pragma once

#include "platform/file_handle.hpp"
#include "platform/regular_file.hpp"

#include <cpl_error.h>

#include <cstddef>
#include <string>

namespace vorn::net {

// Tries after the first when the caller sets no GDAL_HTTP_MAX_RETRY: object
// stores answer 503 (S3's SlowDown) and reset connections routinely, and a
// few tries with back-off ride them out, as the AWS SDKs' default of 3 does.
inline constexpr int DEFAULT_MAX_RETRY = 3;
// The first back-off when the caller sets no GDAL_HTTP_RETRY_DELAY (GDAL's
// own 30 s is meant for long batch jobs); it doubles with each try, so three
// tries wait about 1.4 s in all.
inline constexpr double DEFAULT_RETRY_DELAY = 0.2;

// GDAL's retry settings as its network file systems read them
// (GDAL_HTTP_MAX_RETRY, GDAL_HTTP_RETRY_DELAY, GDAL_HTTP_RETRY_CODES), with
// the defaults above where none is set. Read once per read, not per request.
struct RetryPolicy {
    int max_retry = DEFAULT_MAX_RETRY;
    double first_delay = DEFAULT_RETRY_DELAY;  // seconds
    char codes[64] = {};                       // "ALL" or a list such as "400,500"; empty: the default set

    static RetryPolicy current();
    // Seconds to wait before try number `retry` (1 for the first retry).
    double delay(int retry) const;
    // 429, 500, 502, 503 and 504, or those GDAL_HTTP_RETRY_CODES names.
    bool retriable_status(int status) const;
};

// While it lives, opens on this thread retry as RetryPolicy says: GDAL's own
// requests of the open (its HEAD or first GET) and of the handle it makes
// read GDAL_HTTP_MAX_RETRY and GDAL_HTTP_RETRY_DELAY when the handle is
// made, so the defaults are set as this thread's own options where the
// caller set none, and the thread's earlier values come back at the end.
class DefaultRetrySettings {
public:
    DefaultRetrySettings();
    ~DefaultRetrySettings();
    DefaultRetrySettings(const DefaultRetrySettings&) = delete;
    DefaultRetrySettings& operator=(const DefaultRetrySettings&) = delete;

private:
    bool set_retry = false, set_delay = false;
};

// What GDAL's curl layer reported about the requests made on this thread
// while a GdalErrorGuard held this keeper: the last HTTP status and curl
// message of its debug lines ("... response_code=503", "... msg=transfer
// closed with ..."), or the text of a failure. Never allocates.
struct KeepRequestCause {
    int status = -1;  // -1: nothing seen
    char message[160] = {};
    void reset() noexcept;
    void keep(CPLErr level, CPLErrorNum number, const char* text) noexcept;
    // The HTTP status when the server answered an error (neither 200 nor 206), else 0.
    int http_error() const noexcept {
        return status > 0 && status != 200 && status != 206 ? status : 0;
    }
};

// GDAL emits those debug lines only while CPL_DEBUG is on: this turns it on
// for the calling thread alone while it lives (the guard keeps the lines
// from the caller's handler), and restores the thread's own value.
class DebugLinesOnThisThread {
public:
    DebugLinesOnThisThread();
    ~DebugLinesOnThisThread();
    DebugLinesOnThisThread(const DebugLinesOnThisThread&) = delete;
    DebugLinesOnThisThread& operator=(const DebugLinesOnThisThread&) = delete;

private:
    std::string previous;
    bool had_previous = false;
};

enum class Verdict {
    complete,   // every byte arrived
    ended,      // the answer was whole but the file ends first: a short file
    transient,  // a retriable status, a reset connection or a body cut short
    failed,     // anything else (403, 404, 416, a timeout, a refused connection, TLS)
};

// got of size bytes arrived, and cause says what the request met.
Verdict classify(std::size_t got, std::size_t size, const KeepRequestCause& cause,
                 const RetryPolicy& policy);

// One line in GDAL's words: "HTTP response code: 503", "CURL error: ...";
// empty when nothing was reported.
void describe_cause(const KeepRequestCause& cause, char* out, std::size_t size) noexcept;

// A file behind a network opened with the retries above, GDAL setting its
// error state; on failure the cause in GDAL's words ("HTTP response code:
// 404", "CURL error: Failed to connect to ...", a missing credential) goes
// to *cause. Where this open learns nothing new (GDAL remembers a failed
// URL and does not ask again), *cause is earlier_cause: GDAL's own words
// from its first try, which a driver's open finds in GDAL's error state.
// Local files keep their own open (FileHandle).
FileHandle open_network_file(const char* path, std::string* cause,
                             const std::string& earlier_cause = {});

// A file to read: a local one through open_local_file, one behind a network
// through open_network_file, with its cause in *cause when it fails.
inline FileHandle open_file(const char* path, std::string* cause) {
    return is_remote(path) ? open_network_file(path, cause) : open_local_file(path, cause);
}

}  // namespace vorn::net
