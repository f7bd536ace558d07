/*
 * Converts a server setup, made of lists of channels, roles, members and medals, to and from JSON
 * through one field table per type. The Setup table relies on the row tables, and these share
 * read_row for the sheet row number. A setup can be read from text or from a parsed value, while
 * the functions at the end read a single list by itself. It is written in the answer layout or in
 * the file layout.
 */
#include "korvan/server/records/setup.hpp"

namespace korvan::server::records {
namespace {

// Sheet row numbers are machine-word sized.
template <class T>
Status read_row(Ctx& c, const Value& v, T& rec) {
  // UINT64_MAX leaves the whole 64-bit range open, and "usize" is the type name handed to the
  // reader. As a template this gives each row type a reader with its own signature, which the
  // tables below pass by pointer. A new row type that uses it needs a member called row.
  return json::read_u64_range(c, v, UINT64_MAX, "usize", rec.row);
}

}  // namespace
}  // namespace korvan::server::records

namespace korvan::json {
using namespace server::records;

const Record<ChannelRow>& record_of<ChannelRow>::get() {
  // Every column is optional on reading, so a missing one is no error. row is left out of the JSON
  // while it has its default value; the other columns are not marked that way.
  static const Field<ChannelRow> fields[] = {
      field<&ChannelRow::id>("id", Need::optional),
      field<&ChannelRow::path>("path", Need::optional),
      field<&ChannelRow::password>("password", Need::optional),
      field<&ChannelRow::min_role>("min_role", Need::optional),
      field<&ChannelRow::only_for>("only_for", Need::optional),
      field<&ChannelRow::row, Omit::if_default>("row", Need::optional, &read_row<ChannelRow>),
  };
  static const Record<ChannelRow> rec{"ChannelRow", fields};
  return rec;
}

const Record<RoleRow>& record_of<RoleRow>::get() {
  static const Field<RoleRow> fields[] = {
      field<&RoleRow::kind>("kind", Need::optional),     field<&RoleRow::id>("id", Need::optional),
      field<&RoleRow::name>("name", Need::optional),     field<&RoleRow::color>("color", Need::optional),
      field<&RoleRow::rights>("rights", Need::optional), field<&RoleRow::row, Omit::if_default>("row", Need::optional, &read_row<RoleRow>),
  };
  static const Record<RoleRow> rec{"RoleRow", fields};
  return rec;
}

const Record<MemberRow>& record_of<MemberRow>::get() {
  static const Field<MemberRow> fields[] = {
      field<&MemberRow::fingerprint>("fingerprint", Need::optional),
      field<&MemberRow::name>("name", Need::optional),
      field<&MemberRow::rank>("rank", Need::optional),
      field<&MemberRow::custom_roles>("custom_roles", Need::optional),
      field<&MemberRow::row, Omit::if_default>("row", Need::optional, &read_row<MemberRow>),
  };
  static const Record<MemberRow> rec{"MemberRow", fields};
  return rec;
}

const Record<MedalRow>& record_of<MedalRow>::get() {
  static const Field<MedalRow> fields[] = {
      field<&MedalRow::id>("id", Need::optional),
      field<&MedalRow::fingerprint>("fingerprint", Need::optional),
      field<&MedalRow::name>("name", Need::optional),
      field<&MedalRow::title>("title", Need::optional),
      field<&MedalRow::icon>("icon", Need::optional),
      field<&MedalRow::event>("event", Need::optional),
      field<&MedalRow::date>("date", Need::optional),
      field<&MedalRow::given_by>("given_by", Need::optional),
      field<&MedalRow::row, Omit::if_default>("row", Need::optional, &read_row<MedalRow>),
  };
  static const Record<MedalRow> rec{"MedalRow", fields};
  return rec;
}

const Record<Setup>& record_of<Setup>::get() {
  // A list at its default is left out, so a setup with nothing but channels is written with the
  // "channels" key alone.
  static const Field<Setup> fields[] = {
      field<&Setup::channels, Omit::if_default>("channels", Need::optional),
      field<&Setup::roles, Omit::if_default>("roles", Need::optional),
      field<&Setup::members, Omit::if_default>("members", Need::optional),
      field<&Setup::medals, Omit::if_default>("medals", Need::optional),
  };
  static const Record<Setup> rec{"Setup", fields};
  return rec;
}
}  // namespace korvan::json

namespace korvan::server::records {

Value Setup::to_json() const { return json::to_value(*this, Layout::answer); }
Value Setup::to_file_value() const { return json::to_value(*this, Layout::file); }
// Goes through to_file_value, so the text and the value have the same layout.
std::string Setup::to_json_text() const { return json::pretty(to_file_value()); }

expected<Setup, server::Error> Setup::from_json_text(std::string_view text) { return read_text_as<Setup>(text); }

expected<Setup, server::Error> Setup::from_content(const Value& v) { return read_content_as<Setup>(v); }

// Takes the list itself, not an object with a "channels" key. The result is the whole list or an
// error, without the rows read so far.
expected<std::vector<ChannelRow>, server::Error> channel_rows_from_content(const Value& v) {
  return read_content_as<std::vector<ChannelRow>>(v);
}
expected<std::vector<RoleRow>, server::Error> role_rows_from_content(const Value& v) {
  return read_content_as<std::vector<RoleRow>>(v);
}
expected<std::vector<MemberRow>, server::Error> member_rows_from_content(const Value& v) {
  return read_content_as<std::vector<MemberRow>>(v);
}
expected<std::vector<MedalRow>, server::Error> medal_rows_from_content(const Value& v) {
  return read_content_as<std::vector<MedalRow>>(v);
}

}  // namespace korvan::server::records
