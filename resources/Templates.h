// The HTML templates compiled into the program: the browse form and the user guide.
#pragma once

#include <string>

namespace lw {

enum TemplateId : int
{
    IdrBrowseForm = 141, // the search form above the browse list (23 placeholders)
    IdrAboutText = 144,  // the user guide, an HTML fragment shown by the about page
};

// The template's text; empty when the program was built without it.
std::string LoadTemplate(TemplateId id);

} // namespace lw
