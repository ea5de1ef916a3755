// The component storage change: the plan the server previews and the change sent for it.

export interface StoragePlan {
  root: string;
  components: number;
  moving_components: number;
  bytes: number;
  available_bytes: number;
  can_move: boolean;
  revision: number;
  plan_token: string;
}

export interface StorageLayout {
  revision: number;
  root: string;
  default_root: string;
  locations: { id: string; name: string; kind: string; directory: string }[];
  migrating: boolean;
  recovery_pending: boolean;
}

export interface ServerFolder {
  path: string;
  name: string;
  can_select: boolean;
  writable: string;
  volume?: { display_name: string; label: string | null; mount_path: string };
}

export interface ServerFolders {
  roots: ServerFolder[];
  current: ServerFolder | null;
  parent: string | null;
  folders: ServerFolder[];
  truncated: boolean;
}

// With installed components the administrator chooses whether their files move; without any
// there is nothing to choose and the change goes out at once.
export function needsMoveChoice(plan: StoragePlan): boolean {
  return plan.components > 0;
}

export function storageChangeBody(plan: StoragePlan, moveExisting: boolean) {
  return {
    root: plan.root,
    revision: plan.revision,
    plan_token: plan.plan_token,
    move_existing: needsMoveChoice(plan) ? moveExisting : false,
  };
}
