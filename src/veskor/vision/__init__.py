"""Entry point, image transforms, generators, feature isolation and label tables."""
