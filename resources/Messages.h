// Messages to the user. The desktop shows a message box, a headless run writes one line on
// standard error, and the tests record what would have been shown.
#pragma once

#include <string>
#include <vector>

namespace lw {

enum class MessageIcon
{
    None,
    Stop
};

class CMessageSink
{
public:
    virtual ~CMessageSink() = default;
    virtual void ShowMessage(const std::string& text, MessageIcon icon) = 0;
};

// "Caption: text" on standard error, with the text's line breaks folded into spaces.
class CStderrMessages : public CMessageSink
{
public:
    void ShowMessage(const std::string& text, MessageIcon icon) override;
};

class CRecordedMessages : public CMessageSink
{
public:
    void ShowMessage(const std::string& text, MessageIcon /*icon*/) override { m_texts.push_back(text); }
    std::vector<std::string> m_texts;
};

} // namespace lw
