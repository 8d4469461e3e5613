// quornale: the desktop application of Quornale.
#include "desktop/app/launch.hpp"

int main(int argc, char** argv) {
  return quornale::desktop::RunDesktop(argc, argv);
}
