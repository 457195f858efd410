// The start the desktop tests share: the application object with the Widgets face on a private
// settings store, a fresh cache and any free port, without the one-instance check.
#pragma once

#include "app/VeduZovApp.h"
#include "app/WidgetsFace.h"
#include "tests/app/AppSandboxFixture.h"

namespace lw::test {

class CDesktopAppTest : public CAppSandboxTest
{
protected:
    static CVeduZovApp::Options DesktopOptions(CDesktopFace& face)
    {
        CVeduZovApp::Options options;
        options.face = &face;
        options.singleInstance = false;
        options.fixedPort = false;
        return options;
    }

    CWidgetsFace m_face;
    CVeduZovApp m_app{DesktopOptions(m_face)}; // started by each test
};

} // namespace lw::test
