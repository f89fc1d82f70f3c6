// An empty GUI program that carries the launcher's resource file, so platform_check can read
// the icon, version information and manifest back the way Windows would.
int main() {
    return 0;
}
