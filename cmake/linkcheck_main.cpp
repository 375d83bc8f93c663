// linkcheck_main.cpp - the entry point of a part's link check (cmake/layers.cmake): the program
// exists only so that the linker must resolve every symbol of the part's objects from the parts
// it may call. It is built, never run.
int main() {
    return 0;
}
