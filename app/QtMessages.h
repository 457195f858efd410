// Messages to the user as message boxes, captioned with the application's name.
#pragma once

#include "Messages.h"

namespace lw {

class CQtMessages : public CMessageSink
{
public:
    // Modal: returns when the user has closed the box.
    void ShowMessage(const std::string& text, MessageIcon icon) override;
};

} // namespace lw
