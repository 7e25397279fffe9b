// The application object: owns the store and the actions of the window's content.
#pragma once
#include <memory>

#include "zvsettings/ConfigData.h"
#include "zvsettings/Reactive.h"

namespace zvsettings {

class SettingsApp {
public:
    SettingsApp(std::shared_ptr<TaskQueue> mainQueue, std::shared_ptr<TaskQueue> fileQueue, LineSink out);
    SettingsApp(const SettingsApp&) = delete;
    SettingsApp& operator=(const SettingsApp&) = delete;

    ConfigData& data() { return *m_data; }
    // The content's binding to data.config.
    Binding<Config> configBinding() { return Binding<Config>::to(m_data->config); }
    // Load when the content comes on screen; "saving2" and a save whenever data.config changes.
    ContentActions& contentActions() { return m_actions; }

private:
    std::shared_ptr<ConfigData> m_data;
    ContentActions m_actions;
};

}  // namespace zvsettings
