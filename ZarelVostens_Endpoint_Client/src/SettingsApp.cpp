/*
 * Starts a load when the content appears and queues a save on each change of the config, including
 * a change made by the load itself.
 */
#include "zvsettings/SettingsApp.h"

#include <utility>

namespace zvsettings {

SettingsApp::SettingsApp(std::shared_ptr<TaskQueue> mainQueue, std::shared_ptr<TaskQueue> fileQueue, LineSink out)
    : m_data(ConfigData::create(std::move(mainQueue), std::move(fileQueue), out)) {
    // A raw pointer is enough: m_data is declared before m_actions and so outlives them.
    ConfigData* data = m_data.get();
    m_actions.onAppear([data] { data->load(); });
    m_actions.onChange<Config>(m_data->config, [data, out](const Config&) {
        out("saving2");
        data->save();
    });
}

}  // namespace zvsettings
