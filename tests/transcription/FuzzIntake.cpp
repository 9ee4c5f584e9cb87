// libFuzzer target for the parts of vocrin that read outside text: the
// hotword file and the texts that end up in events. Checks properties, not
// just the absence of crashes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "transcription/Events.h"
#include "transcription/Transcriber.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool isBlankStart(const std::string& s) {
    return s[0] == ' ' || s[0] == '\t' || s.rfind("\xC2\xA0", 0) == 0 || s.rfind("\xE3\x80\x80", 0) == 0;
}

void hotwords(const std::string& bytes) {
    static const int fd = memfd_create("hotwords", 0);
    check(ftruncate(fd, 0) == 0 && pwrite(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()));
    std::vector<std::string> names;
    try {
        names = Transcriber::readNames("/proc/self/fd/" + std::to_string(fd));
    } catch (const platform::NSErrorException&) {
        // Only text that is not UTF-8 may fail; the JSON writer agrees on that.
        check(eventLine(event::failed(bytes)).empty());
        return;
    }
    check(!eventLine(event::failed(bytes)).empty());
    for (const auto& n : names) {
        check(!n.empty() && n[0] != '#' && !isBlankStart(n));
        check(n.find_first_of("\n\r\v\f") == std::string::npos);
        check(n.find("\xE2\x80\xA8") == std::string::npos && n.find("\xC2\x85") == std::string::npos);
    }
}

void eventText(const std::string& text) {
    const std::string line = eventLine(event::result(true, "s", text, 1.0, 0.5, std::nullopt));
    if (line.empty()) return;  // not UTF-8: dropped
    check(line.back() == '\n' && line.find('\n') == line.size() - 1);
    check(nlohmann::json::parse(line)["text"] == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        hotwords(rest);
    else
        eventText(rest);
    return 0;
}
