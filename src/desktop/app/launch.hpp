#pragma once
// The process entry of the desktop application.
namespace quornale::desktop {

int RunDesktop(int& argc, char** argv);

}  // namespace quornale::desktop
