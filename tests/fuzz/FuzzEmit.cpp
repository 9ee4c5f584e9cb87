// The event writer on arbitrary texts (valid and invalid UTF-8) and numbers
// (NaN, infinities, huge and tiny values). Standard output is a memory file,
// so what emit() really wrote can be read back and checked.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "transcription/Events.h"

namespace {

// Points standard output at a memory file, once; libFuzzer reports on
// standard error, which stays as it is.
int capturedStdout() {
    static const int fd = [] {
        const int m = memfd_create("stdout", MFD_CLOEXEC);
        FUZZ_CHECK(m >= 0 && dup2(m, STDOUT_FILENO) == STDOUT_FILENO);
        return m;
    }();
    return fd;
}

std::string takeOutput(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    std::string out(static_cast<std::size_t>(size), '\0');
    FUZZ_CHECK(pread(fd, out.data(), out.size(), 0) == size);
    FUZZ_CHECK(ftruncate(fd, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
    return out;
}

double number(fuzz::Input& in) {
    switch (in.byte() % 4) {
    case 0: return in.value<double>();                   // any bit pattern, NaN and infinities included
    case 1: return in.value<std::int32_t>() / 1000.0;    // ordinary times
    case 2: return in.value<std::uint32_t>() * 1e300;    // overflows when scaled to milliseconds
    default: return 1.76e9 + in.value<std::uint16_t>();  // wall-clock seconds
    }
}

// Whether the event as built can be written at all: every text UTF-8,
// every number finite.
bool writable(const Event& e) {
    for (const auto& [key, value] : e) {
        if (!fuzz::isUtf8(key)) return false;
        if (const auto* s = std::get_if<std::string>(&value)) {
            if (!fuzz::isUtf8(*s)) return false;
        } else if (!std::isfinite(std::get<double>(value))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int out = capturedStdout();
    fuzz::Input in(data, size);
    const std::uint8_t kind = in.byte();
    Event e;
    switch (kind % 4) {
    case 0:
    case 1: {
        const bool isFinal = kind & 0x10;
        const double t = number(in);
        std::optional<double> start, end;
        if (kind & 0x20) start = number(in);
        if (kind & 0x40) end = number(in);
        const std::string speaker = in.text();
        e = event::result(isFinal, speaker, in.text(), t, start, end);
        break;
    }
    case 2: e = event::failed(in.text()); break;
    default: e = event::localeNotSupported(in.text()); break;
    }

    emit(e);
    const std::string written = takeOutput(out);
    FUZZ_CHECK(written == eventLine(e));
    if (written.empty()) {
        FUZZ_CHECK(!writable(e));
        return 0;
    }
    FUZZ_CHECK(writable(e));
    // One line, and a "/" never appears unescaped.
    FUZZ_CHECK(written.back() == '\n' && written.find('\n') == written.size() - 1);
    for (std::size_t i = written.find('/'); i != std::string::npos; i = written.find('/', i + 1))
        FUZZ_CHECK(i > 0 && written[i - 1] == '\\');
    // It reads back as the same event: same keys, same texts, same numbers.
    const auto json = nlohmann::json::parse(written);
    FUZZ_CHECK(json.is_object() && json.size() == e.size());
    for (const auto& [key, value] : e) {
        FUZZ_CHECK(json.contains(key));
        if (const auto* s = std::get_if<std::string>(&value))
            FUZZ_CHECK(json[key].is_string() && json[key].get<std::string>() == *s);
        else
            FUZZ_CHECK(json[key].is_number() && json[key].get<double>() == std::get<double>(value));
    }
    return 0;
}
