// The templates of an authorization request from a JSON document: an array
// of templates, each {"name": NAME, "attributes": {ELEMENT: VALUE, ...}}.
// Integer attributes take JSON integers; texts, dates ("12/31/2027") and lock
// criteria ("0x3:0x4:2") take strings; SecretInfo takes a string or an array
// of up to seven strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dwipapi32w.hpp"

namespace zebcli {

struct LoadedGroup {
    std::optional<zeb::TemplateGroup> group;
    std::string error;  // why there is no group
};

LoadedGroup templatesFromJson(std::string_view groupName, std::string_view document);
LoadedGroup templatesFromFile(std::string_view groupName, const std::string &path);

}  // namespace zebcli
