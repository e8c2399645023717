// The tool table as the agent must see it: every tool of `artifact mcp`, in registration order,
// with the hosts it is offered to, its title, its annotations and the app its `_meta` points at.
// Written apart from the program's own table so the two check each other.

const ONBOARDING = 'ui://morvane/onboarding';
const CONFIRMATION = 'ui://morvane/confirmation-v3';
const NOTIFICATION_CONFIRMATION = 'ui://morvane/confirmation-v4';

// hosts: 'all', 'known' (DudoRazed and Codex) or 'dudorazed'. app: the `_meta.ui.resourceUri`
// on hosts other than DudoRazed (confirmation-v4 only on Codex).
const row = (name, hosts, { title, annotations, app } = {}) => ({ name, hosts, title, annotations, app });
const hints = (destructiveHint, openWorldHint, readOnlyHint) => ({
  ...(readOnlyHint ? { readOnlyHint: true } : {}), destructiveHint, openWorldHint,
});
const titled = (title, annotations) => ({ title, annotations: { title, ...annotations } });

export const TOOLS = [
  row('artifact_bootstrap_status', 'all'),
  row('artifact_begin_login', 'all', { app: ONBOARDING }),
  row('artifact_retry_daemon', 'all', titled('重试本机组件', hints(false, false))),
  row('artifact_open_workbench', 'all', { ...titled('打开 Morvane 工作台', hints(false, true, true)), app: ONBOARDING }),
  row('artifact_get_native_notification_status', 'known', { annotations: hints(false, false, true) }),
  row('artifact_prepare_native_notification_change', 'known',
    { annotations: hints(false, false), app: NOTIFICATION_CONFIRMATION }),
  row('artifact_commit_native_notification_change', 'known', { annotations: hints(true, false) }),
  row('artifact_authorize_workspace', 'all', { ...titled('授权当前项目', hints(false, false)), app: ONBOARDING }),
  row('artifact_wait_workspace_authorization', 'known', titled('等待当前项目授权', hints(false, false))),
  row('artifact_prepare_publish', 'all', { app: CONFIRMATION }),
  row('artifact_prepare_publish_files', 'all', { app: CONFIRMATION }),
  row('artifact_commit_publish', 'all'),
  row('artifact_open', 'all'),
  row('artifact_get_sync_status', 'all'),
  row('artifact_request_edit', 'all'),
  row('artifact_release_edit', 'all'),
  row('artifact_prepare_pull', 'all', { app: CONFIRMATION }),
  row('artifact_commit_pull', 'all'),
  row('artifact_prepare_restore_revision', 'all', { app: CONFIRMATION }),
  row('artifact_commit_restore_revision', 'all'),
  row('artifact_list_task_inbox', 'all'),
  row('artifact_get_task_context', 'all'),
  row('artifact_ack_task_context', 'all'),
  row('artifact_prepare_create_task', 'all', { app: CONFIRMATION }),
  row('artifact_commit_create_task', 'all'),
  row('artifact_prepare_update_task_status', 'all', { app: CONFIRMATION }),
  row('artifact_commit_update_task_status', 'all'),
  row('artifact_prepare_submit_task_output', 'all', { app: CONFIRMATION }),
  row('artifact_mark_task_submit_dispatched', 'all'),
  row('artifact_commit_submit_task_output', 'all'),
  row('artifact_prepare_decide_task_output', 'all', { app: CONFIRMATION }),
  row('artifact_commit_decide_task_output', 'all'),
  row('artifact_add_task_comment', 'all'),
  row('artifact_resolve_task', 'dudorazed'),
  row('artifact_prepare_task_app', 'dudorazed'),
  row('artifact_prepare_task_update_source', 'dudorazed'),
  row('artifact_prepare_submit_task_update', 'dudorazed'),
  row('artifact_commit_submit_task_update', 'dudorazed'),
];

export function offeredTo(tool, host) {
  if (tool.hosts === 'all') return true;
  if (tool.hosts === 'known') return host === 'codex' || host === 'dudorazed';
  return host === 'dudorazed';
}

// The `_meta` a host must see on the tool, or undefined. The confirmation apps also name their
// template and what the host says while the tool runs.
const INVOCATION = {
  [CONFIRMATION]: ['正在准备确认', '确认已准备'],
  [NOTIFICATION_CONFIRMATION]: ['正在准备原生通知确认', '原生通知确认已准备'],
};

export function expectedMeta(tool, host) {
  if (host === 'dudorazed' || !tool.app) return undefined;
  if (tool.app === NOTIFICATION_CONFIRMATION && host !== 'codex') return undefined;
  const invocation = INVOCATION[tool.app];
  if (!invocation) return { ui: { resourceUri: tool.app } };
  return {
    ui: { resourceUri: tool.app, visibility: ['model', 'app'] },
    'openai/outputTemplate': tool.app,
    'openai/widgetAccessible': true,
    'openai/toolInvocation/invoking': invocation[0],
    'openai/toolInvocation/invoked': invocation[1],
  };
}
