// quornale: the desktop application of Quornale.
#include "common/limits.hpp"
#include "desktop/app/launch.hpp"

int main(int argc, char** argv) {
  (void)quornale::RaiseFileLimit();
  return quornale::desktop::RunDesktop(argc, argv);
}
