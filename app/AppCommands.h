// The commands the desktop face offers the user. The application object carries them out; the
// face only forwards the user's choice.
#pragma once

namespace lw {

class CAppCommands
{
public:
    virtual ~CAppCommands() = default;
    virtual void RetrieveMail() = 0;
    virtual void ShowProperties() = 0;
    virtual void ShowAbout() = 0;
    virtual void CloseApplication() = 0;
};

} // namespace lw
