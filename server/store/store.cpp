// What both stores share: the choice of store by its location, and the text
// form of a template group in a column.
#include "store/store.h"

#include <nlohmann/json.hpp>

namespace zebsrv {

#ifdef ZEB_NO_POSTGRES_STORE
// Chooses a store from the form of its location and turns template groups into text and back.
// openStore asks isPostgresLocation and hands over to one of two factories; encodeTemplates writes
// through toHex, and decodeTemplates checks and reverses that through fromHex. With
// ZEB_NO_POSTGRES_STORE defined, a stub stands in for the PostgreSQL factory, so openStore still
// links and reports the lack in *error, which must not be null.
std::unique_ptr<Store> openPostgresStore(const std::string &, std::string *error, int) {
    *error = "this build of the server has no PostgreSQL store";
    return nullptr;
}
#endif

bool isPostgresLocation(const std::string &location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> openStore(const std::string &location, std::string *error, int callers) {
    if (isPostgresLocation(location)) return openPostgresStore(location, error, callers);
    if (location.empty()) {
        *error = "no store given";
        return nullptr;
    }
    return openSqliteStore(location, error);
}

namespace {

// The texts are bytes (not always UTF-8): JSON holds them in hexadecimal.
std::string toHex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index before digits.
    // Byte 0xE9 gives 14 and 9, hence "e9".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool fromHex(const nlohmann::json &value, std::string *bytes) {
    if (!value.is_string()) return false;
    const std::string &text = value.get_ref<const std::string &>();
    // An even length guarantees that text[i + 1] exists in the loop below.
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // Upper-case digits are refused too, since toHex writes lower case only.
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace

std::string encodeTemplates(const std::vector<TemplateRecord> &templates) {
    nlohmann::json all = nlohmann::json::array();
    for (const TemplateRecord &t : templates) {
        nlohmann::json attributes = nlohmann::json::array();
        // A pair becomes a two-element array, ("a", "1") giving ["61","31"], so order and repeated
        // names survive.
        for (const auto &[name, value] : t.attributes)
            attributes.push_back({toHex(name), toHex(value)});
        all.push_back({{"name", toHex(t.name)}, {"attributes", attributes}});
    }
    return all.dump();
}

bool decodeTemplates(const std::string &text, std::vector<TemplateRecord> *out) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
    if (all.is_discarded() || !all.is_array()) return false;
    // Filled aside, so *out stays untouched on failure.
    std::vector<TemplateRecord> result;
    for (const auto &t : all) {
        TemplateRecord record;
        // The order matters: contains must precede t["name"], because indexing a const object by
        // an absent key is undefined.
        if (!t.is_object() || !t.contains("name") || !fromHex(t["name"], &record.name) ||
            !t.contains("attributes") || !t["attributes"].is_array())
            return false;
        for (const auto &a : t["attributes"]) {
            std::string name, value;
            if (!a.is_array() || a.size() != 2 || !fromHex(a[0], &name) || !fromHex(a[1], &value))
                return false;
            record.attributes.emplace_back(std::move(name), std::move(value));
        }
        result.push_back(std::move(record));
    }
    *out = std::move(result);
    return true;
}

}  // namespace zebsrv
