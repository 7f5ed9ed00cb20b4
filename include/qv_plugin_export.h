// Marks one of the module's ten C exports. On Linux everything else is
// hidden by the build, so these are the only symbols made visible; on
// Windows the module's .def file names them.
#ifndef QV_PLUGIN_EXPORT_H
#define QV_PLUGIN_EXPORT_H

#if defined(_WIN32)
#define QV_PLUGIN_EXPORT extern "C"
#else
#define QV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif  // QV_PLUGIN_EXPORT_H
