/*
 * Part of the kernel stand-in: net_ratelimit(), one state for all callers,
 * 10 messages per 5 seconds (net/core/utils.c in 4.19 and 6.1).
 */
#ifndef KSUB_LINUX_NET_H
#define KSUB_LINUX_NET_H

#include <ksub/kernel.h>
#include <linux/ratelimit.h>

#ifdef __cplusplus
extern "C" {
#endif

int net_ratelimit(void);

#define net_ratelimited_function(function, ...)			\
do {									\
	if (net_ratelimit())						\
		function(__VA_ARGS__);					\
} while (0)

#define net_err_ratelimited(fmt, ...)				\
	net_ratelimited_function(pr_err, fmt, ##__VA_ARGS__)
#define net_warn_ratelimited(fmt, ...)				\
	net_ratelimited_function(pr_warn, fmt, ##__VA_ARGS__)
#define net_notice_ratelimited(fmt, ...)			\
	net_ratelimited_function(pr_notice, fmt, ##__VA_ARGS__)
#define net_info_ratelimited(fmt, ...)				\
	net_ratelimited_function(pr_info, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* KSUB_LINUX_NET_H */
