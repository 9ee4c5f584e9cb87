#include "platform/speech/whisper/Languages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/speech/whisper/Tokenizer.h"

namespace platform::whisper {

namespace {

struct Known {
    std::string_view code, name;
};

// In the models' token order: <|en|> is the first language token.
constexpr Known kKnown[] = {
    {"en", "English"},        {"zh", "Chinese"},     {"de", "German"},        {"es", "Spanish"},
    {"ru", "Russian"},        {"ko", "Korean"},      {"fr", "French"},        {"ja", "Japanese"},
    {"pt", "Portuguese"},     {"tr", "Turkish"},     {"pl", "Polish"},        {"ca", "Catalan"},
    {"nl", "Dutch"},          {"ar", "Arabic"},      {"sv", "Swedish"},       {"it", "Italian"},
    {"id", "Indonesian"},     {"hi", "Hindi"},       {"fi", "Finnish"},       {"vi", "Vietnamese"},
    {"he", "Hebrew"},         {"uk", "Ukrainian"},   {"el", "Greek"},         {"ms", "Malay"},
    {"cs", "Czech"},          {"ro", "Romanian"},    {"da", "Danish"},        {"hu", "Hungarian"},
    {"ta", "Tamil"},          {"no", "Norwegian"},   {"th", "Thai"},          {"ur", "Urdu"},
    {"hr", "Croatian"},       {"bg", "Bulgarian"},   {"lt", "Lithuanian"},    {"la", "Latin"},
    {"mi", "Maori"},          {"ml", "Malayalam"},   {"cy", "Welsh"},         {"sk", "Slovak"},
    {"te", "Telugu"},         {"fa", "Persian"},     {"lv", "Latvian"},       {"bn", "Bengali"},
    {"sr", "Serbian"},        {"az", "Azerbaijani"}, {"sl", "Slovenian"},     {"kn", "Kannada"},
    {"et", "Estonian"},       {"mk", "Macedonian"},  {"br", "Breton"},        {"eu", "Basque"},
    {"is", "Icelandic"},      {"hy", "Armenian"},    {"ne", "Nepali"},        {"mn", "Mongolian"},
    {"bs", "Bosnian"},        {"kk", "Kazakh"},      {"sq", "Albanian"},      {"sw", "Swahili"},
    {"gl", "Galician"},       {"mr", "Marathi"},     {"pa", "Punjabi"},       {"si", "Sinhala"},
    {"km", "Khmer"},          {"sn", "Shona"},       {"yo", "Yoruba"},        {"so", "Somali"},
    {"af", "Afrikaans"},      {"oc", "Occitan"},     {"ka", "Georgian"},      {"be", "Belarusian"},
    {"tg", "Tajik"},          {"sd", "Sindhi"},      {"gu", "Gujarati"},      {"am", "Amharic"},
    {"yi", "Yiddish"},        {"lo", "Lao"},         {"uz", "Uzbek"},         {"fo", "Faroese"},
    {"ht", "Haitian Creole"}, {"ps", "Pashto"},      {"tk", "Turkmen"},       {"nn", "Norwegian Nynorsk"},
    {"mt", "Maltese"},        {"sa", "Sanskrit"},    {"lb", "Luxembourgish"}, {"my", "Burmese"},
    {"bo", "Tibetan"},        {"tl", "Tagalog"},     {"mg", "Malagasy"},      {"as", "Assamese"},
    {"tt", "Tatar"},          {"haw", "Hawaiian"},   {"ln", "Lingala"},       {"ha", "Hausa"},
    {"ba", "Bashkir"},        {"jw", "Javanese"},    {"su", "Sundanese"},     {"yue", "Cantonese"},
};

// Codes in locale identifiers that the models spell otherwise, or that
// ISO 639 has retired. `report` is what the identifier should say instead
// (empty: keep the request's), `model` the model's code, in order of
// preference.
struct Alias {
    std::string_view code, report;
    std::array<std::string_view, 2> model;
};
constexpr Alias kAliases[] = {
    {"iw", "he", {"he", {}}},
    {"in", "id", {"id", {}}},
    {"ji", "yi", {"yi", {}}},
    {"mo", "ro", {"ro", {}}},
    {"jv", "", {"jw", {}}},
    {"nb", "", {"no", {}}},
    {"fil", "", {"tl", {}}},
    {"cmn", "", {"zh", {}}},
    // Cantonese: its own token where the model has one, else written Chinese.
    {"yue", "", {"yue", "zh"}},
};

bool allOf(std::string_view s, int (*pred)(int)) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct ParsedLocale {
    std::string language, region;
};

// "ll[_Ssss][_RR][_variant...]" with "-" or "_", a codeset and modifier
// stripped; none when the shape is wrong.
std::optional<ParsedLocale> parseLocale(std::string_view id) {
    id = id.substr(0, id.find_first_of(".@"));
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0;;) {
        const std::size_t sep = id.find_first_of("-_", pos);
        parts.push_back(id.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos));
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    for (auto p : parts)
        if (p.empty() || !allOf(p, isalnum)) return std::nullopt;
    if (parts[0].size() < 2 || parts[0].size() > 3 || !allOf(parts[0], isalpha)) return std::nullopt;
    ParsedLocale out{lower(parts[0]), {}};
    std::size_t i = 1;
    if (i < parts.size() && parts[i].size() == 4 && allOf(parts[i], isalpha)) ++i;  // script
    if (i < parts.size() && ((parts[i].size() == 2 && allOf(parts[i], isalpha)) ||
                             (parts[i].size() == 3 && allOf(parts[i], isdigit)))) {
        out.region = upper(parts[i]);
        ++i;
    }
    // What may follow: variants ("valencia", "1996") and, from a one-letter
    // singleton on, extensions; anything else is not a locale.
    for (; i < parts.size(); ++i) {
        const auto p = parts[i];
        if (p.size() == 1) break;
        const bool variant = (p.size() >= 5 && p.size() <= 8) ||
                             (p.size() == 4 && std::isdigit(static_cast<unsigned char>(p[0])));
        if (!variant) return std::nullopt;
    }
    return out;
}

}  // namespace

std::span<const Language> knownLanguages() {
    static const std::vector<Language> table = [] {
        std::vector<Language> t;
        for (const auto& k : kKnown) t.push_back({std::string(k.code), std::string(k.name), -1});
        return t;
    }();
    return table;
}

std::optional<std::string_view> languageName(std::string_view code) {
    for (const auto& k : kKnown)
        if (k.code == code) return k.name;
    return std::nullopt;
}

std::vector<Language> vocabularyLanguages(const Tokenizer& tokenizer) {
    std::vector<Language> out;
    const auto sot = tokenizer.tokenId("<|startoftranscript|>");
    if (!sot) return out;
    // The language tokens are one block; the task tokens end it.
    for (int id = *sot + 1; id < tokenizer.vocabSize(); ++id) {
        const auto text = tokenizer.tokenText(id);
        if (!text || text->size() < 6 || text->size() > 7 || text->compare(0, 2, "<|") != 0 ||
            text->compare(text->size() - 2, 2, "|>") != 0)
            break;
        const std::string code = text->substr(2, text->size() - 4);
        if (!allOf(code, islower)) break;
        const auto name = languageName(code);
        out.push_back({code, name ? std::string(*name) : code, id});
    }
    return out;
}

std::vector<Language> modelLanguages(const std::filesystem::path& modelDir, const Tokenizer& tokenizer) {
    const auto path = modelDir / "generation_config.json";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return vocabularyLanguages(tokenizer);
    const auto fail = [&](const std::string& why) { return TokenizerError(path.string() + ": " + why); };
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > (1u << 20)) throw fail(ec ? ec.message() : "too large");
    std::ifstream in(path, std::ios::binary);
    std::string text(size, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) throw fail("cannot be read");
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object()) throw fail("not a JSON object");

    const auto entry = [&](const std::string& code, const nlohmann::json& id) {
        const std::string token = "<|" + code + "|>";
        const auto vocabId = tokenizer.tokenId(token);
        if (!id.is_number_integer() || !vocabId || id.get<std::int64_t>() != *vocabId)
            throw fail("lang_to_id gives " + token + " the id " +
                       (id.is_number() ? id.dump() : std::string("of type ") + id.type_name()) +
                       ", the vocabulary " + (vocabId ? std::to_string(*vocabId) : std::string("none")));
        const auto name = languageName(code);
        return Language{code, name ? std::string(*name) : code, *vocabId};
    };
    const auto multilingual = config.find("is_multilingual");
    if (multilingual != config.end() && multilingual->is_boolean() && !multilingual->get<bool>()) {
        const auto en = tokenizer.tokenId("<|en|>");
        return {Language{"en", "English", en ? *en : -1}};
    }
    const auto table = config.find("lang_to_id");
    if (table == config.end()) return vocabularyLanguages(tokenizer);
    if (!table->is_object()) throw fail("lang_to_id is not an object");
    std::vector<Language> out;
    for (const auto& [token, id] : table->items()) {
        if (token.size() < 5 || token.compare(0, 2, "<|") != 0 ||
            token.compare(token.size() - 2, 2, "|>") != 0)
            throw fail("lang_to_id has " + nlohmann::json(token).dump() + ", not a language token");
        out.push_back(entry(token.substr(2, token.size() - 4), id));
    }
    std::sort(out.begin(), out.end(),
              [](const Language& a, const Language& b) { return a.tokenId < b.tokenId; });
    return out;
}

std::optional<LocaleMatch> matchLocale(std::string_view identifier, std::span<const Language> available) {
    const auto parsed = parseLocale(identifier);
    if (!parsed) return std::nullopt;
    std::string reported = parsed->language;
    std::array<std::string_view, 2> candidates{parsed->language, {}};
    for (const auto& a : kAliases) {
        if (a.code != parsed->language) continue;
        if (!a.report.empty()) reported = a.report;
        candidates = a.model;
    }
    for (auto want : candidates) {
        if (want.empty()) continue;
        for (const auto& lang : available) {
            if (lang.code != want) continue;
            return LocaleMatch{lang.code,
                               parsed->region.empty() ? reported : reported + "_" + parsed->region};
        }
    }
    return std::nullopt;
}

std::optional<LocaleMatch> matchLocale(std::string_view identifier) {
    return matchLocale(identifier, knownLanguages());
}

}  // namespace platform::whisper
