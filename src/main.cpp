// The program entry; the driver itself lives in pelk.cpp so tests can link it.
int pelk_main(int argc, char** argv);

int main(int argc, char** argv) { return pelk_main(argc, argv); }
