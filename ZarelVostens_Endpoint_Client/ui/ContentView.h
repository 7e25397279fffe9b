// The window's content: logo, name and the "Enable Logging" switch.
#pragma once
#include <gtkmm.h>

#include "zvsettings/Config.h"
#include "zvsettings/Reactive.h"

namespace zvsettings {

extern const char kAppName[];       // "ZarelVostens Endpoint Client"
extern const char kLogoResource[];  // resource path of "QuorvaneLogo"

class ContentView : public Gtk::Box {
public:
    ContentView(Binding<Config> config, ContentActions& actions);

    Gtk::Switch& enableSwitch() { return m_switch; }

private:
    void showBoundValue();

    Binding<Config> m_config;
    Binding<bool> m_enable;
    [[maybe_unused]] bool m_enableLogging = false;  // view state of its own, read by nothing
    bool m_showing = false;        // true while the switch is set from the binding
    Gtk::Box m_logoRow;
    Gtk::Picture m_logo;
    Gtk::Label m_title;
    Gtk::Box m_switchRow;
    Gtk::Label m_switchLabel;
    Gtk::Switch m_switch;
    Subscription m_watch;
};

}  // namespace zvsettings
