// Filled in by the Work view section of this name.
