// The start the desktop tests share: the application object with the Widgets face on a private
// settings store, a fresh cache and any free port, without the one-instance check.
#pragma once

#include "app/VeduZovApp.h"
#include "app/WidgetsFace.h"
#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace lw::test {

class CDesktopAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string cache = m_dir.File("Cache.db");
        ASSERT_TRUE(CCacheDatabase::Create(cache));
        QSettings store = m_settings.Settings();
        store.setValue(CacheKey(), QString::fromStdString(cache));
        store.setValue(PortKey(), 0);
    }

    static CVeduZovApp::Options DesktopOptions(CDesktopFace& face)
    {
        CVeduZovApp::Options options;
        options.face = &face;
        options.singleInstance = false;
        options.fixedPort = false;
        return options;
    }

    CSettingsSandbox m_settings;
    CTempDir m_dir;
    CWidgetsFace m_face;
    CVeduZovApp m_app{DesktopOptions(m_face)}; // started by each test
};

} // namespace lw::test
