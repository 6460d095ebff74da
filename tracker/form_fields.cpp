/*
 * One shared loop, Split, cuts form or query text into name/value pairs, and the decoder it is
 * handed decides whether a malformed escape ends the parse or is kept as raw text.
 */
#include "form_fields.h"

#include <algorithm>

#include "common/url_encoding.h"

namespace strumio::tracker {

namespace {

template <typename Decode>
bool Split(std::string_view text, FormFields& fields, Decode decode) {
  fields.clear();
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives "a" and "b=c"; without one, eq is npos and
    // the substr below takes the whole item as the name.
    const size_t eq = item.find('=');
    std::string name, value;
    // On failure fields still holds the pairs before the bad one.
    if (!decode(item.substr(0, eq), name)) return false;
    if (eq != std::string_view::npos && !decode(item.substr(eq + 1), value)) return false;
    fields.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace

bool ParseFormFields(std::string_view text, FormFields& fields) {
  return Split(text, fields,
               [](std::string_view in, std::string& out) { return UrlComponentDecode(in, out); });
}

FormFields ParseFormFieldsLeniently(std::string_view text) {
  FormFields fields;
  Split(text, fields, [](std::string_view in, std::string& out) {
    if (!UrlComponentDecode(in, out)) out = std::string(in);
    return true;
  });
  return fields;
}

const std::string* FirstField(const FormFields& fields, const std::string& name) {
  const auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const auto& field) { return field.first == name; });
  // The pointer leads into fields and is valid only until fields changes.
  return it == fields.end() ? nullptr : &it->second;
}

std::string_view QueryOf(std::string_view target) {
  const size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace strumio::tracker
