// pendra: the desktop program. Everything it does starts in pendra_app::run.

#include <pendra_app/run.hpp>

int main(int argc, char** argv) { return pendra_app::run(argc, argv); }
