// An empty program: its build links one component's whole archive with only the libraries that
// component names, so a reference the component leaves to a library it does not link fails here.
int main() { return 0; }
