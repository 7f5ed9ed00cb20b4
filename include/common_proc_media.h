// Media processing objects: packet processors and the series snapshot timer.
#ifndef COMMON_PROC_MEDIA_H
#define COMMON_PROC_MEDIA_H

#include "proc_data_list.h"
#include "timer_snatch_object.h"

#endif  // COMMON_PROC_MEDIA_H
