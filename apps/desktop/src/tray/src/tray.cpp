#include "korvan/tray/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace korvan::tray {

class TrayIcon {
 public:
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The session bus is one shared connection: dropping the last reference
  // closes it while the indicator's own lookup may be handed the dying one.
  GDBusConnection* bus = nullptr;
  TrayCommand command;
};

void TrayIconDeleter::operator()(TrayIcon* icon) const {
  if (!icon) return;
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(icon->indicator);
  gtk_widget_destroy(icon->menu);
  g_object_unref(icon->bus);
  delete icon;
}

TrayTexts tray_texts(std::string_view language) {
  if (language == "nl") return {"Boss Room openen", "Afsluiten"};
  if (language == "fr") return {"Ouvrir la Boss Room", "Quitter"};
  if (language == "es") return {"Abrir la Boss Room", "Salir"};
  if (language == "pt") return {"Abrir a Boss Room", "Sair"};
  return {"Open Boss Room", "Exit"};
}

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Whether a watcher runs on the session bus and says a host is registered;
// without one nothing would ever show the icon. Gives the bus, kept.
expected<GDBusConnection*, desktop::Error> host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // GLib's last resort names dbus-launch; what is missing is a session bus.
    std::string text = "no session bus (" + std::string(error ? error->message : "none") +
                       "); install dbus-user-session, or dbus-x11 for one per X session";
    g_clear_error(&error);
    return unexpected(desktop::Error::failed(std::move(text)));
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_clear_error(&error);
  bool registered = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (!registered) {
    g_object_unref(bus);
    // A session bus without a status-notifier host: GNOME as Debian ships it.
    return unexpected(desktop::Error::failed(
        "this desktop shows no tray icons; on GNOME install gnome-shell-extension-appindicator, then log out and "
        "in again"));
  }
  return bus;
}

void on_open(GtkMenuItem*, gpointer data) { static_cast<TrayIcon*>(data)->command(false); }
void on_exit(GtkMenuItem*, gpointer data) { static_cast<TrayIcon*>(data)->command(true); }

}  // namespace

expected<TrayHandle, desktop::Error> tray_create(const TrayTexts& texts, const std::filesystem::path& icon_png,
                                                 TrayCommand command) {
  auto bus = host_present();
  if (!bus) return unexpected(std::move(bus.error()));
  TrayHandle icon(new TrayIcon);
  icon->bus = *bus;
  icon->command = std::move(command);
  // Hosts look the icon up by name in the theme folder the item names.
  const std::string name = icon_png.stem().string(), folder = icon_png.parent_path().string();
  icon->indicator = app_indicator_new_with_path("korvan-bossroom", name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                folder.c_str());
  app_indicator_set_title(icon->indicator, "Korvan Boss Room");
  icon->menu = gtk_menu_new();
  g_object_ref_sink(icon->menu);
  const std::string open(texts.open), exit(texts.exit);
  GtkWidget* open_item = gtk_menu_item_new_with_label(open.c_str());
  GtkWidget* exit_item = gtk_menu_item_new_with_label(exit.c_str());
  g_signal_connect(open_item, "activate", G_CALLBACK(on_open), icon.get());
  g_signal_connect(exit_item, "activate", G_CALLBACK(on_exit), icon.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), open_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), exit_item);
  gtk_widget_show_all(icon->menu);
  app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
  // A middle click opens, as the first item does.
  app_indicator_set_secondary_activate_target(icon->indicator, open_item);
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

}  // namespace korvan::tray
