#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strumio::tracker {

// Name/value pairs in the order they came: reports are stored as they were sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Splits "k=v&k=v" (a form body or a query) and decodes names and values ("+" is a
// space). False when an escape is malformed. An item without "=" has an empty value.
bool ParseFormFields(std::string_view text, FormFields& fields);

// The same, keeping a value whose escapes are malformed as it came: for reports, which
// carry some texts unescaped.
FormFields ParseFormFieldsLeniently(std::string_view text);

// The first value of name, or nothing.
const std::string* FirstField(const FormFields& fields, const std::string& name);

// The query of a request target: what follows its first "?".
std::string_view QueryOf(std::string_view target);

}  // namespace strumio::tracker
