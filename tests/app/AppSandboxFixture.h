// What every test of the application object starts from: a private settings store naming a
// fresh cache and any free port.
#pragma once

#include "cache/CacheDatabase.h"
#include "resources/AppSettings.h"
#include "tests/support/SettingsSandbox.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace lw::test {

class CAppSandboxTest : public ::testing::Test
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

    CSettingsSandbox m_settings;
    CTempDir m_dir;
};

} // namespace lw::test
