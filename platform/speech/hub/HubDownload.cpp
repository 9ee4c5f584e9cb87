// The download: metadata by HEAD, the file by GET into a partial file that a
// later run resumes, checked, then renamed into blobs/ and linked from the
// snapshot. One lock per blob keeps two processes from writing the same one.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/speech/hub/Hub.h"
#include "platform/speech/hub/HubNames.h"

namespace fs = std::filesystem;
using platform::hub::detail::failOnWrite;

namespace platform::hub {
namespace {

// Both redirect loops count hops from 0 and go on while hop is below this, so up to ten redirects
// are followed with eleven requests. The answer to the eleventh is then judged as it stands, even
// if it is another redirect.
constexpr int kMaxRedirects = 10;

// Clients may be built on several threads at once; call_once lets one of them run curl's global
// set-up while the others wait for it to finish.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// isspace covers "\r" and "\n" too, so the line ending that curl leaves on a header goes the same
// way as the blank after the colon.
std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// The whole text has to be one decimal number: "1024" gives 1024, while "", "-1", "12 MB" and a
// value beyond 64 bits give nothing. metadata relies on this to refuse an answer without a usable
// size instead of taking it for 0.
std::optional<std::uint64_t> parseSize(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "W/\"abc\"" -> "abc".
std::string bareEtag(std::string etag) {
    if (etag.rfind("W/", 0) == 0) etag.erase(0, 2);
    // Letter case is left alone here. metadata lowers the result afterwards, because it is later
    // compared with the lower-case hex of digestOf.
    etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
    return trim(etag);
}

// Scheme, host and port of an absolute address, in lower case; empty when
// it cannot be parsed.
std::string originOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string origin;
    // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none, so an https
    // address without a port and the same one with :443 both end in "443|". Without the flag the
    // first would have no port to give, and the whole origin would come back empty.
    for (auto [part, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                               std::pair{CURLUPART_PORT, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, flags) != CURLUE_OK) return {};
        // The bars keep the fields apart: without them host "hub1" with port 80 and host "hub"
        // with port 180 would read the same.
        origin += lower(text) + "|";
        curl_free(text);
    }
    return origin;
}

// A redirect's target, resolved against the address that answered it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // With the base already in the handle, curl resolves a relative location against it: from path
    // /a/b, "c" leads to /a/c and "/c" to /c. An absolute location replaces the base altogether.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string url = text;
    curl_free(text);
    return url;
}

bool isRelative(const std::string& location) { return location.find("://") == std::string::npos; }

// The status stays 0 until onHeader has parsed a status line; failOnStatus counts 0 among the
// answers below 200 and fails on it.
struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; the last of repeated ones

    // The name must be given in lower case, as onHeader stores it. A missing header reads as an
    // empty string, so callers treat missing and empty alike.
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Where a GET's body goes: appended to a partial file from `offset` on.
struct Sink {
    // Borrowed: the Fd in Hub::download owns the descriptor and closes it.
    int fd = -1;
    fs::path path;
    std::uint64_t offset = 0;  // bytes in the file
    // This field, badRange and callbackError record why onBody stopped a transfer. curl itself
    // reports just a write error, and failTransfer looks here for the real cause.
    int writeError = 0;
    bool badRange = false;
    // Set by the first body bytes of a 200 or 206, so that the range is checked once per request.
    // fetch clears it before each hop.
    bool started = false;
    std::function<void(std::uint64_t)> onBytes;  // with the file's new length
    // An exception thrown by onBytes, held here until curl has returned and failTransfer can
    // rethrow it.
    std::exception_ptr callbackError;
};

// The state that perform and curl's callbacks share. One Exchange serves a whole chain of
// redirects: perform clears the response and the stall fields before each request, while the sink
// stays. The sink is null for metadata requests, and onBody then drops whatever body arrives.
struct Exchange {
    Response response;
    Sink* sink = nullptr;
    // The stall check: when bytes last moved, either way.
    std::chrono::seconds stallTimeout{0};
    // No real byte count equals -1, so the first progress call of a request counts as movement and
    // starts the clock, even with 0 bytes transferred.
    curl_off_t lastBytes = -1;
    std::chrono::steady_clock::time_point lastMoved{};
    bool stalled = false;
};

// curl's own low-speed check averages over several seconds; this one ends a
// transfer as soon as nothing has moved for the whole bound.
int onTransferInfo(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto now = std::chrono::steady_clock::now();
    // The sum covers both directions. With a bound of 30 s, if the call at 5 s was the last to see
    // it change, a call at 34 s still returns 0 and one at 35 s ends the transfer.
    if (received + sent != exchange->lastBytes) {
        exchange->lastBytes = received + sent;
        exchange->lastMoved = now;
        return 0;
    }
    if (now - exchange->lastMoved < exchange->stallTimeout) return 0;
    // Returning 1 makes curl stop with its aborted-by-callback code. The flag lets failTransfer
    // report that as a timeout.
    exchange->stalled = true;
    return 1;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // curl's header data is not null-terminated, so the length has to travel with it.
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a 100 Continue, say): forget the last one's.
        exchange->response = Response{};
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            // from_chars stops at the first character that is not a digit, so "HTTP/1.1 404 Not
            // Found" and "HTTP/2 404" both give 404.
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
            exchange->response.status = status;
        }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        // The line is split at its first colon, so a value with colons of its own, such as the
        // address in a location header, stays whole.
        exchange->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * count;
}

// Returning another number than the bytes received makes curl end the transfer with a write error.
// Each return of 0 below first leaves its reason in the sink.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    Sink* sink = exchange->sink;
    const long status = exchange->response.status;
    // Bodies of redirects and errors are not the file.
    if (!sink || (status != 200 && status != 206)) return bytes;
    if (!sink->started) {
        sink->started = true;
        if (status == 200 && sink->offset > 0) {
            // The server ignored the range: start the file over.
            if (::ftruncate(sink->fd, 0) != 0) {
                sink->writeError = errno;
                return 0;
            }
            // Cutting the file is not enough, because pwrite goes by this offset: left at 600
            // after the cut, it would put the new content behind a hole of 600 zero bytes.
            sink->offset = 0;
        } else if (status == 206) {
            // With 600 bytes in the file the header must begin with "bytes 600-"; the dash keeps
            // "bytes 6000-" from matching. A missing header reads as empty and fails too. Bytes
            // from another position would be joined to the wrong place.
            const std::string range = exchange->response.header("content-range");
            if (range.rfind("bytes " + std::to_string(sink->offset) + "-", 0) != 0) {
                sink->badRange = true;
                return 0;
            }
        }
    }
    size_t done = 0;
    // pwrite may take just part of the buffer. The offset moves with each piece written, so after
    // a later failure it still tells how much of the file is there to resume from.
    while (done < bytes) {
        const ssize_t n = ::pwrite(sink->fd, data + done, bytes - done, static_cast<off_t>(sink->offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of 0 sets no errno, so EIO stands in: a writeError of 0 would read as no
            // write failure in failTransfer.
            sink->writeError = n < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<size_t>(n);
        sink->offset += static_cast<std::uint64_t>(n);
    }
    if (sink->onBytes) {
        // An exception must not unwind through curl's C code. It is caught here and goes on from
        // failTransfer; the bytes just written stay in the file and in the offset.
        try {
            sink->onBytes(sink->offset);
        } catch (...) {
            sink->callbackError = std::current_exception();
            return 0;
        }
    }
    return bytes;
}

// What the hub said of one file. The etag serves twice, as the blob's file name and as the
// checksum to expect, and the size tells download when a partial file is complete. downloadUrl is
// either the last address asked or the target of a redirect that metadata left unfollowed.
struct FileMeta {
    std::string file;
    std::string commit;
    std::string etag;
    std::uint64_t size = 0;
    std::string downloadUrl;
};

// One connection's worth of requests to the hub, with the settings' timeouts
// and the token sent only to the hub's own address.
class Client {
public:
    Client(const Settings& settings, std::string repo)
        : settings_(settings), repo_(std::move(repo)), hubOrigin_(originOf(settings.endpoint)) {
        initCurl();
        curl_ = curl_easy_init();
        if (!curl_) throw HubError(FailureKind::network, "cannot start an HTTP client");
        // An empty origin must not get past here. originOf also returns empty for an address it
        // cannot parse, and perform would take two empty origins for the same one and attach the
        // token.
        if (hubOrigin_.empty())
            throw HubError(FailureKind::invalidName,
                           "HF_ENDPOINT \"" + settings.endpoint + "\" is not an http or https address");
    }
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The revision may be a branch or a commit. The commit that comes back in the metadata is what
    // download pins the remaining files to.
    FileMeta metadata(const std::string& revision, const std::string& file) {
        // escape turns a slash in the revision into %2F, so that a branch "a/b" stays one segment
        // of the path. The file's own slashes are kept as separators.
        std::string url =
            settings_.endpoint + "/" + repo_ + "/resolve/" + escape(revision) + "/" + escapePath(file);
        Exchange exchange;
        for (int hop = 0;; ++hop) {
            const CURLcode code = perform(true, url, exchange, 0);
            if (code != CURLE_OK) failTransfer(code, exchange, file, 0);
            const long status = exchange.response.status;
            const std::string location = exchange.response.header("location");
            // Relative redirects stay on the hub (a renamed repository); an
            // absolute one is the file's download address, taken as it is.
            if (status >= 300 && status < 400 && !location.empty() && isRelative(location) &&
                hop < kMaxRedirects) {
                auto next = resolveLocation(url, location);
                if (!next) break;
                url = *next;
                continue;
            }
            break;
        }
        const Response& r = exchange.response;
        failOnStatus(r, revision, file);
        FileMeta meta;
        meta.file = file;
        meta.commit = r.header("x-repo-commit");
        // The linked headers win when present, because they describe the file itself. On a
        // redirect, the ordinary etag and content-length can belong to the redirect answer.
        const std::string linked = r.header("x-linked-etag");
        meta.etag = lower(bareEtag(linked.empty() ? r.header("etag") : linked));
        const std::string linkedSize = r.header("x-linked-size");
        const auto size = parseSize(linkedSize.empty() ? r.header("content-length") : linkedSize);
        // The commit becomes a folder name under snapshots/ and the etag a file name under blobs/,
        // so both have to pass their checks before a path is built from them.
        if (!detail::isCommit(meta.commit) || !detail::isEtag(meta.etag) || !size)
            throw HubError(FailureKind::network, "the hub at " + settings_.endpoint +
                                                     " gave no usable commit, " + "checksum or size for " +
                                                     file + " of " + repo_ + ": is HF_ENDPOINT a model hub?");
        meta.size = *size;
        meta.downloadUrl = url;
        if (r.status >= 300 && r.status < 400) {
            // An absolute redirect ended the loop without being requested, so its target becomes
            // the download address here. A relative one still left after the last permitted hop is
            // resolved the same way.
            auto next = resolveLocation(url, r.header("location"));
            if (!next)
                throw HubError(FailureKind::network,
                               "the hub redirected " + file + " to an unusable address");
            meta.downloadUrl = *next;
        }
        return meta;
    }

    // Appends the rest of the file to the sink's file. On return the sink's
    // offset is the length fetched so far; failures throw.
    void fetch(const FileMeta& meta, const std::string& revision, Sink& sink) {
        // The sink's file must already hold exactly sink.offset bytes: that number is both where
        // the request starts and where onBody writes.
        std::string url = meta.downloadUrl;
        Exchange exchange;
        exchange.sink = &sink;
        for (int hop = 0;; ++hop) {
            sink.started = false;
            // onBody drops the bodies of redirects, so the offset is unchanged between hops and
            // the final address is asked for the same range as the first.
            const CURLcode code = perform(false, url, exchange, sink.offset);
            if (code != CURLE_OK) failTransfer(code, exchange, meta.file, meta.size);
            const long status = exchange.response.status;
            const std::string location = exchange.response.header("location");
            if (status >= 300 && status < 400 && !location.empty() && hop < kMaxRedirects) {
                auto next = resolveLocation(url, location);
                if (!next) break;
                url = *next;
                continue;
            }
            break;
        }
        // 416 means that the requested start lies outside the file. This has to come before
        // failOnStatus, which would call it a network failure: the damaged kind is what makes
        // download remove the partial file, and without that the next run would ask for the same
        // range again.
        if (exchange.response.status == 416)
            throw HubError(FailureKind::damaged,
                           "the partial download of " + meta.file + " of " + repo_ +
                               " does not fit the file on the hub; it was removed, so the " +
                               "next run fetches it again");
        failOnStatus(exchange.response, revision, meta.file);
        // failOnStatus lets 2xx and 3xx pass. A redirect beyond the limit, or a 204, brought no
        // file content and is reported here instead of as a cut connection.
        if (exchange.response.status != 200 && exchange.response.status != 206)
            throw HubError(FailureKind::network, "the hub answered " +
                                                     std::to_string(exchange.response.status) + " for " +
                                                     meta.file + " of " + repo_ + "; try again later");
    }

private:
    std::string escape(const std::string& text) {
        char* escaped = curl_easy_escape(curl_, text.c_str(), static_cast<int>(text.size()));
        // curl returns null when it cannot escape the text, and building a std::string from null
        // is undefined.
        std::string out = escaped ? escaped : "";
        curl_free(escaped);
        return out;
    }
    // Escapes the pieces between slashes one by one: "sub dir/a.bin" becomes "sub%20dir/a.bin".
    std::string escapePath(const std::string& path) {
        std::string out;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            out += escape(path.substr(start, slash == std::string::npos ? slash : slash - start));
            if (slash == std::string::npos) return out;
            out += '/';
            start = slash + 1;
        }
    }

    // Sends one request, by HEAD or GET, and leaves the status for the caller to judge. `from` is
    // the first byte wanted; 0 asks for the whole file, and a HEAD ignores it.
    CURLcode perform(bool head, const std::string& url, Exchange& exchange, std::uint64_t from) {
        // Options outlast a transfer, so without the reset the NOBODY and TIMEOUT set for a HEAD
        // would still apply to the GET that follows on the same handle.
        curl_easy_reset(curl_);  // keeps the open connections
        exchange.response = Response{};
        exchange.stallTimeout = settings_.stallTimeout;
        exchange.lastBytes = -1;
        exchange.stalled = false;
        // curl may fail without writing a message, and failTransfer would then show the text of an
        // earlier request.
        errorText_[0] = '\0';
        // A compressed body would upset the sizes, the range offsets and the checksum, which all
        // count the file's own bytes.
        curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
        // The token goes to the hub's own address only, never to where a
        // redirect leads.
        std::string auth;
        if (!settings_.token.empty() && originOf(url) == hubOrigin_) {
            auth = "Authorization: Bearer " + settings_.token;
            headers = curl_slist_append(headers, auth.c_str());
        }
        std::fill(auth.begin(), auth.end(), '\0');
        const std::string range = std::to_string(from) + "-";
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects come back to the callers' loops, so each new address passes through the origin
        // check above and is limited to http and https like the first.
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this curl may use signals for its timeouts, which does not go well with a
        // program that has several threads.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "vocrin");
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorText_);
        // A proxy's answer to CONNECT stays out of onHeader, so the response holds what the far
        // server said.
        curl_easy_setopt(curl_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connectTimeout.count()));
        // A transfer that goes this long without a byte has stalled.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stallTimeout.count()));
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &exchange);
        // Progress calls are off by default; without this line onTransferInfo would not run.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        if (head) {
            curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
            // This bounds the whole HEAD request, and each hop gets the full time anew. A GET has
            // no such bound, since a large file may rightly take long; there the stall checks
            // apply.
            curl_easy_setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(settings_.metadataTimeout.count()));
        } else if (from > 0) {
            // A start of 600 sends "600-", meaning from byte 600 to the end. With nothing held yet
            // no range is sent, and a plain 200 is the normal answer.
            curl_easy_setopt(curl_, CURLOPT_RANGE, range.c_str());
        }
        const CURLcode code = curl_easy_perform(curl_);
        // Nothing of the token stays in the handle for the next request.
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        // curl holds a pointer to this list, not a copy, so it is freed after the transfer and
        // after the handle has let go of it.
        curl_slist_free_all(headers);
        return code;
    }

    std::string host() const {
        const std::size_t scheme = settings_.endpoint.find("://");
        return scheme == std::string::npos ? settings_.endpoint : settings_.endpoint.substr(scheme + 3);
    }

    // Turns a failed transfer into an exception, the most specific cause first. What the callbacks
    // recorded comes before curl's code, because that code would be a plain write error and end in
    // the switch's default as a hub that cannot be reached.
    [[noreturn]] void failTransfer(CURLcode code, const Exchange& exchange, const std::string& file,
                                   std::uint64_t size) {
        Sink* sink = exchange.sink;
        if (exchange.stalled) code = CURLE_OPERATION_TIMEDOUT;
        if (sink && sink->callbackError) std::rethrow_exception(sink->callbackError);
        if (sink && sink->writeError) failOnWrite(sink->writeError, sink->path, settings_.cacheDir);
        const std::string what = file + " of " + repo_;
        // The offset includes bytes kept from earlier runs. A metadata request has no sink, so the
        // size of 0 it passes is not shown.
        const std::string kept = sink && sink->offset > 0
                                     ? " (" + std::to_string(sink->offset) + " of " + std::to_string(size) +
                                           " bytes are kept, and the next run continues from there)"
                                     : "";
        if (sink && sink->badRange)
            throw HubError(FailureKind::network,
                           "the hub resumed " + what + " at the wrong place; try again");
        // A HEAD that ran into one of curl's own time limits. Timeouts of a GET, and stalls found
        // by onTransferInfo, go on to the switch.
        if (code == CURLE_OPERATION_TIMEDOUT && !exchange.stalled && !sink)
            throw HubError(FailureKind::network,
                           "the model hub at " + settings_.endpoint + " did not answer within " +
                               std::to_string(settings_.metadataTimeout.count()) + " s for " + what +
                               "; check the network connection and run again");
        switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw HubError(FailureKind::network, "the connection to " + host() + " stalled while fetching " +
                                                     what + ": nothing arrived for " +
                                                     std::to_string(settings_.stallTimeout.count()) + " s" +
                                                     kept + "; check the network connection and run again");
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            throw HubError(FailureKind::network, "the connection to " + host() + " was cut while fetching " +
                                                     what + kept + "; run again");
        default: {
            // The error buffer usually says more than the code's general text, but it may be
            // empty.
            const std::string detail = errorText_[0] ? errorText_ : curl_easy_strerror(code);
            throw HubError(FailureKind::network,
                           "cannot reach the model hub at " + settings_.endpoint + " to fetch " + what +
                               " (" + detail +
                               "): check the network connection, or set HF_HUB_OFFLINE=1 to use " +
                               "only the models already cached");
        }
        }
    }

    // Returns for 2xx and 3xx and throws for the rest. The 401 that means a missing repository is
    // tested before the general 401, which would otherwise report it as a matter of access.
    void failOnStatus(const Response& r, const std::string& revision, const std::string& file) {
        // The hub may answer 401 for a repository that does not exist, so as
        // not to tell it from a private one, and say which in a header.
        if (r.status == 401 && r.header("x-error-code") == "RepoNotFound")
            throw HubError(
                FailureKind::notFound,
                "the model hub at " + settings_.endpoint + " has no repository " + repo_ +
                    " that it lets you see: check the model id, or set HF_TOKEN to a token that may "
                    "read it");
        if (r.status == 401 || r.status == 403) {
            const std::string code = std::to_string(r.status);
            // The same status calls for different advice: with no token set the message asks for
            // one, with a token it points at that token.
            if (settings_.token.empty())
                throw HubError(FailureKind::unauthorized,
                               "the model hub refused access to " + repo_ + " (" + code +
                                   "): it is private or gated, or the id is misspelled; set HF_TOKEN to an " +
                                   "access token that may read it");
            throw HubError(FailureKind::unauthorized,
                           "the model hub refused the access token (HF_TOKEN or the token file) for " +
                               repo_ + " (" + code +
                               "): check that the token is valid and may read this repository");
        }
        if (r.status == 404) {
            const std::string code = r.header("x-error-code");
            if (code == "RepoNotFound")
                throw HubError(FailureKind::notFound, "the model hub at " + settings_.endpoint +
                                                          " has no repository " + repo_ +
                                                          ": check the model id");
            if (code == "RevisionNotFound")
                throw HubError(FailureKind::notFound, "the model " + repo_ + " has no revision \"" +
                                                          revision + "\": check the name after the @");
            // The hub's clients remember a missing file at a commit.
            const std::string commit = r.header("x-repo-commit");
            // The marker is an empty file whose presence is the message; the offline branch of
            // Hub::download looks for the same path. It is filed under a commit because absence is
            // final there, while a branch may gain the file later.
            if (code == "EntryNotFound" && detail::isCommit(commit)) {
                try {
                    detail::writeFileAtomically(
                        settings_.cacheDir / detail::repoFolderName(repo_) / ".no_exist" / commit / file, "");
                } catch (const HubError&) {
                    // Only a hint for later runs.
                }
            }
            throw HubError(FailureKind::notFound, "the model " + repo_ + " has no file " + file +
                                                      " at revision \"" + revision + "\" (404 from " +
                                                      host() + ")");
        }
        if (r.status >= 400 || r.status < 200)
            throw HubError(FailureKind::network, "the model hub answered " + std::to_string(r.status) +
                                                     " for " + file + " of " + repo_ + "; try again later");
    }

    // A reference, so the settings must outlive the client.
    const Settings& settings_;
    std::string repo_;
    // Kept in originOf's form, so that perform can compare it directly with the origin of each
    // address it is given.
    std::string hubOrigin_;
    CURL* curl_ = nullptr;
    // curl writes here during a transfer and failTransfer reads it afterwards, so it has to live
    // as long as the handle.
    char errorText_[CURL_ERROR_SIZE] = {};
};

// A file descriptor closed on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        // For the lock file, closing the descriptor is also what releases the flock.
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// What the hub's ETag promises: a sha256 of the content (LFS files), or the
// git blob id, sha1("blob {size}\0" + content).
std::string digestOf(int fd, std::uint64_t size, bool gitBlob) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Failure gives an empty string, which matches no real etag, so the caller handles it like a
    // wrong checksum.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), gitBlob ? EVP_sha1() : EVP_sha256(), nullptr) != 1) return {};
    if (gitBlob) {
        const std::string prefix = "blob " + std::to_string(size);
        // The extra byte is the string's terminating null, which belongs to the hashed prefix: for
        // a file of 12 bytes that is "blob 12" and a zero byte, 8 bytes in all.
        EVP_DigestUpdate(ctx.get(), prefix.c_str(), prefix.size() + 1);
    }
    std::vector<char> buffer(1 << 20);
    off_t at = 0;
    while (true) {
        // pread takes its own position, so reading starts at the beginning of the file whatever
        // was done with the descriptor before. That brings bytes kept from an earlier run into the
        // checksum.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // Two lower-case digits per byte, high half first: 0xAF gives "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Compares the size, not the content. download gives a file its blob name after the checksum has
// matched, so the name already vouches for the content.
bool haveBlob(const fs::path& blob, std::uint64_t size) {
    std::error_code ec;
    return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == size && !ec;
}

// Reports progress, no more often than the interval, and never backwards.
class ProgressMeter {
public:
    ProgressMeter(const ProgressCallback& callback, std::chrono::milliseconds interval)
        : callback_(callback), interval_(interval) {}

    void report(std::uint64_t received, std::uint64_t total, bool force) {
        if (!callback_) return;
        // The count drops when a server ignores the range and the file starts over. If 500 was
        // reported and the download begins again at 0, the caller hears nothing until the count
        // passes 500.
        received = std::max(received, last_);
        const auto now = std::chrono::steady_clock::now();
        // This comes before the test of `force`, so even a forced report is dropped when its
        // number has already been given. The first report goes out even at 0.
        if (reported_ && received == last_) return;
        if (!force && now - lastTime_ < interval_) return;
        reported_ = true;
        last_ = received;
        lastTime_ = now;
        callback_(received, total);
    }

private:
    // A reference to the caller's callback, which must outlive the meter.
    const ProgressCallback& callback_;
    std::chrono::milliseconds interval_;
    std::uint64_t last_ = 0;
    bool reported_ = false;
    std::chrono::steady_clock::time_point lastTime_{};
};

// The cache directory tag that backup tools look for; the signature line is
// what the convention fixes. It goes in the repository's folder, which holds
// the large files: the hub's Python clients before 1.0 take any file at the
// cache's top level for a damaged repository and warn on every scan, while
// every version accepts it there, and deletes it with the repository.
void markCacheFolder(const fs::path& repoDir) {
    const fs::path tag = repoDir / "CACHEDIR.TAG";
    std::error_code ec;
    // A tag that is already there is left as it is, whoever wrote it.
    if (fs::exists(tag, ec)) return;
    try {
        detail::writeFileAtomically(tag,
                                    "Signature: 8a477f597d28d172789f06886806bc55\n"
                                    "# Model files fetched from the model hub; they can be fetched again.\n");
    } catch (const HubError&) {
        // Only a courtesy to backup tools.
    }
}

// `missing` names the absent file, or is empty when the cache knows no commit for the revision at
// all.
[[noreturn]] void failOffline(const std::string& repo, const std::string& revision, const Settings& settings,
                              const std::string& missing) {
    throw HubError(FailureKind::offlineNotCached,
                   "the model " + repo + " (revision " + revision + ") is not in the model cache at " +
                       settings.cacheDir.string() + (missing.empty() ? "" : " (" + missing + " is missing)") +
                       ", and HF_HUB_OFFLINE forbids fetching it: run once with a network connection and " +
                       "HF_HUB_OFFLINE=0 (or unset) to download it; after that it works offline");
}

}  // namespace

fs::path Hub::download(std::string_view repoView, std::string_view revisionView,
                       const std::vector<std::string>& asked, const ProgressCallback& progress) const {
    const std::string repo(repoView), revision(revisionView);
    std::vector<std::string> files;
    for (const auto& file : asked)
        if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    const fs::path repoDir = repoFolder(repo);
    // The revision and the file names become parts of paths in the cache, so they are checked
    // before the first such path is built.
    detail::checkRevision(revision);
    for (const auto& file : files) detail::checkFile(file);
    // For a branch, the commit is learned from the first file's answer; with no files there would
    // be none to name the snapshot by.
    if (files.empty()) throw HubError(FailureKind::invalidName, "no files of " + repo + " were asked for");

    if (settings_.offline) {
        const auto commit = detail::cachedCommit(repoDir, revision);
        if (!commit) failOffline(repo, revision, settings_, "");
        for (const auto& file : files) {
            std::error_code ec;
            // is_regular_file follows links, so a snapshot link whose blob is gone counts as
            // missing.
            if (fs::is_regular_file(repoDir / "snapshots" / *commit / file, ec)) continue;
            // A marker left by failOnStatus means that the hub has no such file at this commit, so
            // going online would not help and the message says so.
            if (fs::exists(repoDir / ".no_exist" / *commit / file, ec))
                throw HubError(FailureKind::notFound, "the model " + repo + " has no file " + file +
                                                          " at revision \"" + revision +
                                                          "\" (as the hub said before)");
            failOffline(repo, revision, settings_, file);
        }
        return repoDir / "snapshots" / *commit;
    }
    // A commit never changes: what the cache has of it is final.
    if (detail::isCommit(revision))
        if (auto snapshot = cachedSnapshot(repo, revision, files)) return *snapshot;

    Client client(settings_, repo);
    std::vector<FileMeta> metas;
    // Empty until the first answer when a branch was asked for. A full commit is pinned from the
    // start, and then even the first answer has to match it.
    std::string commit = detail::isCommit(revision) ? revision : "";
    try {
        for (const auto& file : files) {
            // The first answer pins a branch to its commit; the rest are
            // asked for at that commit, so the set belongs together.
            metas.push_back(client.metadata(commit.empty() ? revision : commit, file));
            if (commit.empty()) commit = metas.back().commit;
            if (metas.back().commit != commit)
                throw HubError(FailureKind::network, "the model hub gave " + file + " of " + repo +
                                                         " at another commit than asked; try again");
        }
    } catch (const HubError& e) {
        // A network failure can be bridged by a complete set in the cache. A refused token or a
        // missing file is the hub's actual answer and is passed on.
        if (e.kind() == FailureKind::network)
            if (auto snapshot = cachedSnapshot(repo, revision, files)) return *snapshot;
        throw;
    }

    // Nothing is written where the cache already has everything, so a
    // read-only cache that holds the set still serves.
    const fs::path blobs = repoDir / "blobs";
    std::error_code ec;
    const fs::path locks = settings_.cacheDir / ".locks" / detail::repoFolderName(repo);

    // Both cover the whole set, so progress is one figure across files. With files of 100 and 300
    // bytes and the first already cached, the meter starts at 100 of 400.
    std::uint64_t total = 0, done = 0;
    for (const auto& meta : metas) {
        total += meta.size;
        if (haveBlob(blobs / meta.etag, meta.size)) done += meta.size;
    }
    ProgressMeter meter(progress, settings_.progressInterval);
    meter.report(done, total, true);

    for (const auto& meta : metas) {
        const fs::path blob = blobs / meta.etag;
        // A finished blob needs no lock, just its link in this commit's snapshot. This is also how
        // a file shared by two commits avoids a second download.
        if (haveBlob(blob, meta.size)) {
            detail::linkSnapshot(repoDir, commit, meta.file, meta.etag);
            continue;
        }
        // One writer per blob, across processes and the hub's own clients.
        // The snapshot's folder comes first too: the hub's cache tools take a
        // repository folder with blobs but no snapshots for a damaged one,
        // and would neither list nor delete what an interrupted run left.
        for (const auto& folder : {repoDir / "snapshots" / commit, blobs, locks}) {
            // The folders must exist before the lock file is opened and the partial file created.
            fs::create_directories(folder, ec);
            if (ec) failOnWrite(ec.value(), folder, settings_.cacheDir);
        }
        markCacheFolder(repoDir);
        const fs::path lockPath = locks / (meta.etag + ".lock");
        // O_CLOEXEC keeps a child process from inheriting the descriptor and holding the lock
        // through it. The lock lasts until this Fd closes at the end of the iteration, after the
        // rename and the link. The lock file itself is left in place.
        Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (lock.fd < 0) failOnWrite(errno, lockPath, settings_.cacheDir);
        // flock waits as long as another process holds the lock; a signal that interrupts the wait
        // merely starts it again.
        while (::flock(lock.fd, LOCK_EX) != 0)
            if (errno != EINTR) failOnWrite(errno, lockPath, settings_.cacheDir);
        if (haveBlob(blob, meta.size)) {
            // Another process fetched it while this one waited.
            done += meta.size;
            meter.report(done, total, false);
            detail::linkSnapshot(repoDir, commit, meta.file, meta.etag);
            continue;
        }
        // Whatever still bears the blob's name failed haveBlob, for instance by its size, and has
        // to make room for the new file.
        fs::remove(blob, ec);

        // With the lock held, any partial file of this blob is abandoned and
        // ours to continue: the longest is kept, the others dropped.
        fs::path partial;
        std::uint64_t partialSize = 0;
        for (const auto& entry : fs::directory_iterator(blobs, ec)) {
            const std::string name = entry.path().filename().string();
            // The two tests may share the dot, so "<etag>.incomplete" without a random part is
            // accepted as well.
            if (name.rfind(meta.etag + ".", 0) != 0 || !name.ends_with(".incomplete")) continue;
            std::error_code sizeError;
            const std::uint64_t size = fs::file_size(entry.path(), sizeError);
            if (sizeError) continue;
            // With partial files of 300, 700 and 500 bytes, met in that order, 300 is kept at
            // first, 700 replaces it and 300 is removed, then 500 is removed. The test for an
            // empty path lets a first file of 0 bytes be taken too.
            if (partial.empty() || size > partialSize) {
                if (!partial.empty()) fs::remove(partial, sizeError);
                partial = entry.path();
                partialSize = size;
            } else {
                fs::remove(entry.path(), sizeError);
            }
        }
        if (partial.empty()) {
            std::random_device random;
            char suffix[17];
            // Two 32-bit numbers of eight hex digits each make 16 characters, and the 17th place
            // holds the terminating null.
            std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
            partial = blobs / (meta.etag + "." + suffix + ".incomplete");
        }
        // Opened without O_TRUNC, so that kept bytes survive, and for reading as well, because
        // digestOf reads through the same descriptor.
        Fd out(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (out.fd < 0) failOnWrite(errno, partial, settings_.cacheDir);
        struct stat st {};
        ::fstat(out.fd, &st);
        Sink sink;
        sink.fd = out.fd;
        sink.path = partial;
        sink.offset = static_cast<std::uint64_t>(st.st_size);
        // A partial file longer than the announced size cannot be the beginning of this file, so
        // it starts again from nothing.
        if (sink.offset > meta.size) {
            if (::ftruncate(out.fd, 0) != 0) failOnWrite(errno, partial, settings_.cacheDir);
            sink.offset = 0;
        }
        // `length` is the file's full length, resumed bytes included, so it is added to `done` and
        // not accumulated. `done` itself grows after the file is in place.
        sink.onBytes = [&](std::uint64_t length) { meter.report(done + length, total, false); };
        meter.report(done + sink.offset, total, false);
        const auto discard = [&] {
            std::error_code ignored;
            fs::remove(partial, ignored);
        };
        // A partial file that already has its full length goes straight to the checksum, as when a
        // run ended just before the rename. Asking for the range after its last byte would bring a
        // 416.
        if (sink.offset < meta.size) {
            try {
                client.fetch(meta, revision, sink);
            } catch (const HubError& e) {
                // Other failures leave the partial file for the next run to resume. So does an
                // exception from the progress callback, which passes this handler unless it is a
                // HubError.
                if (e.kind() == FailureKind::damaged) discard();
                throw;
            }
        }
        // curl may report success although the file is short, for example when a 206 covers less
        // than was asked for.
        if (sink.offset < meta.size)
            throw HubError(FailureKind::network,
                           "the connection to the model hub was cut while fetching " + meta.file + " of " +
                               repo + " (" + std::to_string(sink.offset) + " of " +
                               std::to_string(meta.size) +
                               " bytes are kept, and the next run continues from there); run again");
        // An etag of 40 hex digits has the length of a sha1 and is checked as a git blob id; other
        // lengths are checked as sha256. A file that is too long is refused without being hashed.
        if (sink.offset > meta.size || digestOf(out.fd, meta.size, meta.etag.size() == 40) != meta.etag) {
            discard();
            throw HubError(FailureKind::damaged,
                           meta.file + " of " + repo +
                               " arrived damaged (its size or checksum is not the one " +
                               "the hub announced); it was removed, so the next run fetches it again");
        }
        // The data has to reach the disk before the final name does. After a crash, a blob of the
        // right size but with lost content would otherwise pass haveBlob, which compares sizes
        // alone.
        if (::fdatasync(out.fd) != 0) failOnWrite(errno, partial, settings_.cacheDir);
        // Both names are in blobs/, so the rename replaces in one step and other processes see
        // either no finished blob or the whole one.
        if (::rename(partial.c_str(), blob.c_str()) != 0) failOnWrite(errno, blob, settings_.cacheDir);
        done += meta.size;
        meter.report(done, total, false);
        detail::linkSnapshot(repoDir, commit, meta.file, meta.etag);
    }
    // Written after the files are linked, so an interrupted run leaves the branch pointing where
    // it did before. An unchanged ref is not rewritten, and a commit needs none.
    if (!detail::isCommit(revision) && detail::cachedCommit(repoDir, revision) != commit)
        detail::writeFileAtomically(repoDir / "refs" / revision, commit);
    // Forced because the interval may have held back the last report; if the total was already
    // given, the meter drops this one.
    meter.report(total, total, true);
    return repoDir / "snapshots" / commit;
}

}  // namespace platform::hub
