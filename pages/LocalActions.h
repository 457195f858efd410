// The small local pages: delete a row, ask for a row again (in its mode or another), and the user
// guide.
#pragma once

#include "pages/LocalPage.h"

#include <string>

namespace lw {

// Removes the row named by the `rid` parameter.
class CLocalDelete : public CLocalPage
{
public:
    using CLocalPage::CLocalPage;
    std::string Generate(std::string_view url) override;
};

// Puts the row named by `rid` back into the queue of requests to be mailed.
class CLocalRefresh : public CLocalPage
{
public:
    using CLocalPage::CLocalPage;
    std::string Generate(std::string_view url) override;
};

// Puts the row named by `rid` back into the queue, to be asked for in the page mode `mode`
// (text, lean or full) from now on. Any other mode changes nothing.
class CLocalModeRequest : public CLocalPage
{
public:
    using CLocalPage::CLocalPage;
    std::string Generate(std::string_view url) override;
};

// Asks the user to confirm a delete or refresh whose link did not carry this run's token (typed,
// bookmarked, from an earlier run, or hidden in some page): names the row and links the action
// with the token. Changes nothing itself.
class CLocalConfirmation : public CLocalPage
{
public:
    enum Action
    {
        Delete,
        Refresh,
        AskInMode,
    };
    CLocalConfirmation(CPageHost& host, Action action) : CLocalPage(host), m_action(action) {}
    std::string Generate(std::string_view url) override;

private:
    Action m_action;
};

class CLocalAbout : public CLocalPage
{
public:
    explicit CLocalAbout(CPageHost& host);
    std::string Generate(std::string_view url) override;

private:
    std::string m_aboutText;
};

// The `mode` parameter when it names a page mode (text, lean or full, any letter case) in lower
// case; empty otherwise.
std::string PageModeParameter(std::string_view url);

// The `rid` parameter as a decimal number from the start of its text; 0 without digits.
int RowIdParameter(std::string_view url);

} // namespace lw
