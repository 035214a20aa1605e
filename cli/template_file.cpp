/*
 * Builds a template group from JSON text and stops at the first problem. The file version reads a
 * bounded number of bytes and hands them to the document version, which checks the shape of each
 * entry, creates the template, sets its attributes one by one and adds it to the group. The result
 * holds either a group or an error text, never both: the group is put in only after the last
 * template has been accepted.
 */
#include "template_file.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <limits>

namespace zebcli {

namespace {

using nlohmann::json;

// Far beyond forty templates of every attribute; a bound for what is read.
constexpr std::streamsize kMaxFileBytes = 4 << 20;

std::string describe(const zeb::Failure &failure) {
    std::string text(failure.name());
    if (!failure.message().empty()) text += ": " + std::string(failure.message());
    return text;
}

// Sets one attribute from its JSON value; an empty text on success.
std::string setAttribute(zeb::Template &t, const std::string &name, const json &value) {
    const zeb::AttributeInfo *info = zeb::findAttribute(name);
    if (info == nullptr) return "no licence attribute is named \"" + name + "\"";
    zeb::Result<void> set;
    switch (info->kind) {
    case zeb::AttributeKind::Integer:
    case zeb::AttributeKind::Count: {
        if (!value.is_number_integer()) return name + " takes an integer";
        // The parser stores non-negative integers as unsigned, and they are compared as such:
        // 18446744073709551615 read as int64_t would turn into -1 and pass. 3000000000 is refused
        // here, being above 2147483647; 2.0 has already failed the test above.
        if (value.is_number_unsigned() ? value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                                       : value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX)
            return name + " takes a 32-bit integer";
        set = t.set(info->id, static_cast<int32_t>(value.get<int64_t>()));
        break;
    }
    case zeb::AttributeKind::Secret: {
        // A single text becomes a list of one, so "abc" and ["abc"] both end as setSecret(0,
        // "abc"). Positions in the array are the slot numbers, and the loop stops at the first
        // slot the library refuses.
        json list = value.is_string() ? json::array({value}) : value;
        if (!list.is_array() || list.empty() || list.size() > ZEB_MAX_SECRETS)
            return name + " takes a text or an array of 1 to 7 texts";
        for (size_t slot = 0; slot < list.size() && set.ok(); ++slot) {
            if (!list[slot].is_string()) return name + " takes texts";
            set = t.setSecret(static_cast<int32_t>(slot), list[slot].get<std::string>());
        }
        break;
    }
    case zeb::AttributeKind::Text:
    case zeb::AttributeKind::Date:
    case zeb::AttributeKind::LockCriteria:
        if (!value.is_string()) return name + " takes a text";
        set = t.set(info->id, value.get<std::string>());
        break;
    }
    return set ? std::string() : describe(set.error());
}

}  // namespace

LoadedGroup templatesFromJson(std::string_view groupName, std::string_view document) {
    LoadedGroup out;
    // The last argument turns exceptions off: malformed text gives a discarded value, which has to
    // be tested before anything else is asked of doc.
    json doc = json::parse(document.begin(), document.end(), nullptr, false);
    if (doc.is_discarded()) {
        out.error = "not a JSON document";
        return out;
    }
    if (!doc.is_array() || doc.empty() || doc.size() > ZEB_MAX_TEMPLATES) {
        out.error = "the document must be an array of 1 to 40 templates";
        return out;
    }
    auto group = zeb::TemplateGroup::create(groupName);
    if (!group) {
        out.error = describe(group.error());
        return out;
    }
    for (size_t i = 0; i < doc.size(); ++i) {
        const json &entry = doc[i];
        std::string where = "template " + std::to_string(i + 1);
        // The [] operator on a const object requires the key to exist, so contains() has to come
        // before it, here and for "attributes" below.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            out.error = where + ": each template is an object with a \"name\" text";
            return out;
        }
        where += " (" + entry["name"].get<std::string>() + ")";
        // Unknown keys are an error so that a misspelt "attribute" does not quietly give a
        // template without attributes.
        for (const auto &[key, value] : entry.items()) {
            if (key != "name" && key != "attributes") {
                out.error = where + ": unknown key \"" + key + "\" (a template has \"name\" and \"attributes\")";
                return out;
            }
        }
        auto t = zeb::Template::create(entry["name"].get<std::string>());
        if (!t) {
            out.error = where + ": " + describe(t.error());
            return out;
        }
        if (entry.contains("attributes")) {
            const json &attributes = entry["attributes"];
            if (!attributes.is_object()) {
                out.error = where + ": \"attributes\" is an object of element names and values";
                return out;
            }
            // The names come in sorted order, not in that of the file, because nlohmann::json
            // keeps objects in a std::map; of a repeated name only the last value remains.
            for (const auto &[name, value] : attributes.items()) {
                std::string problem = setAttribute(t.value(), name, value);
                if (!problem.empty()) {
                    out.error = where + ": " + problem;
                    return out;
                }
            }
        }
        auto added = group->add(t.value());
        if (!added) {
            out.error = where + ": " + describe(added.error());
            return out;
        }
    }
    out.group.emplace(std::move(group.value()));
    return out;
}

LoadedGroup templatesFromFile(std::string_view groupName, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, path + ": cannot be read"};
    std::string text;
    text.resize(static_cast<size_t>(kMaxFileBytes) + 1);
    // One byte more than the limit is asked for: a file of exactly 4194304 bytes passes, while a
    // larger one yields 4194305 and is refused without reading the rest. A shorter file sets the
    // end and fail flags, so only bad() counts as an error, and gcount() gives the real length.
    in.read(text.data(), kMaxFileBytes + 1);
    if (in.bad()) return {std::nullopt, path + ": cannot be read"};
    text.resize(static_cast<size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > kMaxFileBytes) return {std::nullopt, path + ": larger than 4 MiB"};
    LoadedGroup loaded = templatesFromJson(groupName, text);
    if (!loaded.group) loaded.error = path + ": " + loaded.error;
    return loaded;
}

}  // namespace zebcli
