// pendra: the desktop program. Everything it does starts in pendra_app::run.

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
