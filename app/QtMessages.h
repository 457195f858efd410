// Messages to the user as message boxes, captioned with the application's name.
#pragma once

#include "resources/Messages.h"

namespace lw {

class CQtMessages : public CMessageSink
{
public:
    // Modal: returns when the user has closed the box. Once the program is closing, nobody
    // waits for a click: the message goes to standard error.
    void ShowMessage(const std::string& text, MessageIcon icon) override;
    void SetClosing() { m_closing = true; }

private:
    bool m_closing = false;
};

} // namespace lw
