import type { IdentityInfo } from '../../../api/types';

// What "Save Changes" sends: the trimmed name (the current one when empty)
// and the trimmed bio (null when empty), each only when it changed.
export function profileChanges(identity: Pick<IdentityInfo, 'displayName' | 'bio'>, nameField: string, bioField: string) {
  const name = nameField.trim() || identity.displayName;
  const bioToSave = bioField.trim() || null;
  return {
    name,
    bioToSave,
    displayName: name !== identity.displayName ? name : undefined,
    bio: bioToSave !== (identity.bio ?? null) ? bioToSave : undefined,
  };
}
