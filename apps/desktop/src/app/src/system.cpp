#include "korvan/app/system.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "korvan/desktop/entry.hpp"
#include "korvan/image/image.hpp"

namespace korvan::app {

namespace {

expected<void, desktop::Error> spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string text = error ? error->message : "the program cannot be started";
    g_clear_error(&error);
    return unexpected(desktop::Error::failed(std::move(text)));
  }
  return {};
}

// A file manager that answers on the session bus selects the file itself.
bool show_items(const std::filesystem::path& file) {
  GError* error = nullptr;
  // A connection of its own: the bus may have changed since the last call.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : nullptr;
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// One target's bytes, when the owner gives any within the limit.
std::optional<Bytes> target_bytes(GtkClipboard* clipboard, const char* target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(target));
  if (!data) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<Bytes> out;
  if (bytes && length >= 1 && static_cast<std::size_t>(length) <= image::kMaxClipboardBitmap)
    out.emplace(bytes, bytes + length);
  gtk_selection_data_free(data);
  return out;
}

}  // namespace

expected<void, desktop::Error> show_in_file_manager(const std::filesystem::path& file) {
  if (show_items(file)) return {};
  return spawn({"xdg-open", file.parent_path().string()});
}

expected<void, desktop::Error> start_boss_room() {
  // Started through /proc/self/exe the process would be called "exe" in ps,
  // and be the old program after an update replaced the file.
  const auto& own = desktop::own_program();
  return spawn({own.empty() ? std::string("/proc/self/exe") : own.string(), "--boss-room"});
}

expected<std::vector<ClipboardImage>, desktop::Error> clipboard_images() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return unexpected(desktop::Error::failed("the clipboard cannot be opened: no display"));
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return unexpected(desktop::Error::failed("the clipboard cannot be opened"));
  // Only targets the owner lists are asked for: some owners answer any
  // target with whatever they hold.
  GdkAtom* targets = nullptr;
  gint count = 0;
  bool png_offered = false, bmp_offered = false;
  if (gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(targets[i]);
      const std::string_view n = name ? name : "";
      png_offered = png_offered || n == "image/png";
      bmp_offered = bmp_offered || n == "image/bmp";
      g_free(name);
    }
    g_free(targets);
  }
  std::vector<ClipboardImage> out;
  if (png_offered)
    if (auto png = target_bytes(clipboard, "image/png")) out.push_back({ClipboardImage::Kind::png, std::move(*png)});
  // A BMP file: its 14-byte file header goes, the bitmap stays.
  if (bmp_offered)
    if (auto bmp = target_bytes(clipboard, "image/bmp"); bmp && bmp->size() > 14 && (*bmp)[0] == 'B' && (*bmp)[1] == 'M')
      out.push_back({ClipboardImage::Kind::dib, Bytes(bmp->begin() + 14, bmp->end())});
  return out;
}

}  // namespace korvan::app
