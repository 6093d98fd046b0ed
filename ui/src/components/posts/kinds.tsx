import type { ComponentType } from 'react';

import { DocumentIcon, LightBulbIcon, PhotoIcon, SpeakerIcon, VideoCameraIcon, type IconProps } from '../icons';
import type { WallKind } from '../../lib/posts';

export interface KindInfo {
  kind: WallKind;
  label: string;
  Icon: ComponentType<IconProps>;
  placeholder: string;
  // Badge colours: text and a 10 % tint of the same colour.
  badge: string;
}

export const KINDS: readonly KindInfo[] = [
  { kind: 'post', label: 'Post', Icon: DocumentIcon, placeholder: 'Share your thoughts, ideas, or creative work...', badge: '' },
  { kind: 'thought', label: 'Thought', Icon: LightBulbIcon, placeholder: "What's on your mind? (280 characters max)", badge: 'text-primary-text bg-primary/10' },
  { kind: 'image', label: 'Image', Icon: PhotoIcon, placeholder: 'Add a caption for your image...', badge: 'text-success-text bg-success/10' },
  { kind: 'video', label: 'Video', Icon: VideoCameraIcon, placeholder: 'Add a caption for your video...', badge: 'text-primary-text bg-accent/10' },
  { kind: 'audio', label: 'Audio', Icon: SpeakerIcon, placeholder: 'Add a caption for your audio...', badge: 'text-warning-text bg-warning/10' },
];

export const kindInfo = (kind: string): KindInfo => KINDS.find((k) => k.kind === kind) ?? KINDS[0];

export const FILTERS: readonly { id: 'all' | WallKind; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'post', label: 'Posts' },
  { id: 'thought', label: 'Thoughts' },
  { id: 'image', label: 'Images' },
  { id: 'video', label: 'Videos' },
  { id: 'audio', label: 'Audio' },
];

export const ACCENT_GRADIENT = 'linear-gradient(135deg, hsl(var(--ostrel-primary)), hsl(var(--ostrel-accent)))';
