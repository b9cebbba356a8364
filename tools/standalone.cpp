// A program that only links one layer of src/ in whole, with the layers below
// it: it builds only while the layer needs nothing from the layers above.
int main() { return 0; }
