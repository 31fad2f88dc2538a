# The desktop executable is added here once the window lands.
