// Stands in for a component that has no code of its own yet.
