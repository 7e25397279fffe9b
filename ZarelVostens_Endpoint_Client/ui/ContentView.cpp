#include "ContentView.h"

extern "C" void zvclient_register_resource(void);

namespace zvsettings {

const char kAppName[] = "ZarelVostens Endpoint Client";
const char kLogoResource[] = "/com/quorvane/zvclient/QuorvaneLogo";

namespace {
constexpr int kSpacing = 8;   // between the rows of the stack
constexpr int kMargin = 16;   // around the stack, and below the logo
}  // namespace

ContentView::ContentView(Binding<Config> config, ContentActions& actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, kSpacing),
      m_config(config),
      m_enable(config.member(&Config::log).member(&Config::Log::enable)),
      m_logoRow(Gtk::Orientation::HORIZONTAL, 0),
      m_title(kAppName),
      m_switchRow(Gtk::Orientation::HORIZONTAL, kSpacing),
      m_switchLabel("Enable Logging") {
    static const bool registered = (zvclient_register_resource(), true);
    (void)registered;
    set_halign(Gtk::Align::CENTER);
    set_margin(kMargin);

    m_logo.set_resource(kLogoResource);
    m_logo.set_can_shrink(false);
    gtk_picture_set_content_fit(m_logo.gobj(), GTK_CONTENT_FIT_SCALE_DOWN);  // drawn at its own size
    m_logo.set_alternative_text("Quorvane");
    // In a row of its own the picture is measured at its natural width, not the stack's.
    m_logoRow.set_halign(Gtk::Align::CENTER);
    m_logoRow.set_margin_bottom(kMargin);
    m_logoRow.append(m_logo);
    append(m_logoRow);

    m_title.add_css_class("title-1");
    m_title.set_wrap(true);
    gtk_label_set_natural_wrap_mode(m_title.gobj(), GTK_NATURAL_WRAP_NONE);  // one line when there is room
    m_title.set_justify(Gtk::Justification::CENTER);
    m_title.set_halign(Gtk::Align::CENTER);
    append(m_title);

    m_switch.set_valign(Gtk::Align::CENTER);
    m_switchLabel.set_mnemonic_widget(m_switch);
    m_switchRow.set_halign(Gtk::Align::CENTER);
    m_switchRow.append(m_switchLabel);
    m_switchRow.append(m_switch);
    append(m_switchRow);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(m_switch.gobj()), GTK_ACCESSIBLE_RELATION_LABELLED_BY,
                                   m_switchLabel.gobj(), nullptr, -1);

    showBoundValue();
    // Switch to value: a flip by the user writes through the binding.
    m_switch.property_active().signal_changed().connect([this] {
        if (!m_showing)
            m_enable.set(m_switch.get_active());
    });
    // Value to switch: any change of the bound value is shown.
    m_watch = m_enable.watch([this] { showBoundValue(); });
    // Each time the content comes on screen.
    signal_map().connect([&actions] { actions.appeared(); });
}

void ContentView::showBoundValue() {
    const bool on = m_enable.get();
    if (m_switch.get_active() == on)
        return;
    m_showing = true;
    m_switch.set_active(on);
    m_showing = false;
}

}  // namespace zvsettings
