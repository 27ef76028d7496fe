// Linked with one layer's whole library and the layers below it, so that a call from a layer
// to one above it fails the build.
int main() {
    return 0;
}
