// How the mail library's exceptions are told apart and put into words for the user.
#pragma once

#include <exception>
#include <string>

namespace lw {

// The library's account with its chain of causes ("connection error: timed out").
std::string DescribeMailException(const std::exception& e);
// Failures of the connection itself, after which the session must be opened again.
bool IsConnectionProblem(const std::exception& e);
// Failures that say nothing about the profile: the server was not reached or stopped answering.
bool IsReachProblem(const std::exception& e);
// What the user is told: the server's own words where it gave some, else the library's account.
std::string MailReason(const std::exception& e);
// An SMTP answer of 5xx: the server refused for good.
bool IsPermanentRefusal(const std::exception& e);

} // namespace lw
