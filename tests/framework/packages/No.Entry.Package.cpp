// A shared library named like a catalog package but without the entry point.
extern "C" __attribute__((visibility("default"))) int NotACatalogPackage() { return 0; }
