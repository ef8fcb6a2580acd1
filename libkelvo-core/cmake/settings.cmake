# Process settings, resource probes and model directories.
kelvo_core_area(settings LABELS settings=Settings*:ModelDir* probes=Probe*)
