// The program entry; the server itself lives in tapd.cpp so tests can link it.
int tapd_main(int argc, char** argv);

int main(int argc, char** argv) { return tapd_main(argc, argv); }
