// The moxel web viewer is not built yet.
