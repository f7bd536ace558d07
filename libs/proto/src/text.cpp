/*
 * Renders an envelope as indented text in the style of Protocol Buffers text format. It walks the
 * same Schema tuples as the encoder, so unset fields are left out and the rest appear in field
 * order. Nested messages recurse between print_value and print_message, one level deeper each
 * time.
 */
#include "korvan/proto/text.hpp"

#include <fmt/format.h>

#include <cctype>

#include "descriptions.hpp"

namespace korvan::proto {
namespace {

using namespace schema;

void escaped(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Three octal digits are always used, so a digit that follows is not taken as part of
          // the escape: byte 1 before '2' gives \0012. Non-ASCII UTF-8 is escaped byte by byte.
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

template <Message M>
void print_message(std::string& out, const M& m, int depth);

// A list prints one line or block per element, repeating the name, and keeps zero and empty
// elements that would be hidden as single values.
template <class T>
void print_value(std::string& out, const char* name, const T& v, int depth) {
  auto line = [&](auto&& write) {
    indent(out, depth);
    out += name;
    out += ": ";
    write();
    out += '\n';
  };
  auto nested = [&](const auto& msg) {
    indent(out, depth);
    out += name;
    out += " {\n";
    print_message(out, msg, depth + 1);
    indent(out, depth);
    out += "}\n";
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (v) line([&] { out += "true"; });
  } else if constexpr (std::is_integral_v<T>) {
    if (v) line([&] { out += std::to_string(v); });
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    if (!v.empty()) line([&] { escaped(out, {reinterpret_cast<const char*>(v.data()), v.size()}); });
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::element;
    for (const E& e : v) {
      if constexpr (Message<E>) {
        nested(e);
      } else if constexpr (std::is_integral_v<E>) {
        line([&] { out += std::to_string(e); });
      } else {
        line([&] { escaped(out, {reinterpret_cast<const char*>(e.data()), e.size()}); });
      }
    }
  } else {
    if (v) nested(*v);
  }
}

template <Message M>
void print_message(std::string& out, const M& m, int depth) {
  for_each_field<M>([&](const auto& fd) { print_value(out, fd.name, m.*fd.member, depth); });
}

// An underscore goes before each capital except at the start: ServerHello becomes server_hello.
// Adjacent capitals are split too, so ABc becomes a_bc.
std::string snake_case(std::string_view camel) {
  std::string s;
  for (char c : camel) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!s.empty()) s += '_';
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      s += c;
    }
  }
  return s;
}

}  // namespace

std::string to_text(const Envelope& envelope) {
  std::string out;
  if (envelope.request_id) out += fmt::format("request_id: {}\n", envelope.request_id);
  if (envelope.body) {
    const std::string name = snake_case(body_name(envelope.body->index()));
    // Wrapping the body in an optional sends it to the nested branch of print_value, so a chosen
    // body with no fields set still prints its name and braces.
    std::visit([&](const auto& m) { print_value(out, name.c_str(), std::optional{m}, 0); }, *envelope.body);
  }
  return out;
}

}  // namespace korvan::proto
