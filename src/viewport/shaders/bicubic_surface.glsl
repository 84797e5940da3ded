// Brelmanto uniform cubic B-spline surface.
// The terrain is the uniform cubic B-spline over the height grid: smooth, and below the hull of its
// samples. Inside a unit cell the surface is a bicubic Bezier patch; along a ray it is a degree-6
// Bernstein polynomial whose first entry into the solid is found by subdivision with conservative
// sign bounds, never by marching.
uniform vec2 bc_source_size;
uniform vec2 bc_source_offset;
#ifdef BC_PROFILE_COUNTERS
#define BC_COUNT(i) bc_profile_local[i]+=1u
#define BC_DEPTH(d) bc_profile_local[7]=max(bc_profile_local[7],uint(d))
#else
#define BC_COUNT(i)
#define BC_DEPTH(d)
#endif
#ifndef BC_REBUILD_SPLIT
#define BC_REBUILD_SPLIT
#endif
#ifndef BC_REBUILD_POP
#define BC_REBUILD_POP
#endif
#ifndef BC_REBUILD_REPLAY
#define BC_REBUILD_REPLAY
#endif
#ifndef BC_REBUILD_CACHE_HIT
#define BC_REBUILD_CACHE_HIT
#endif
#ifdef BC_ROW_CACHE
uniform sampler2DArray pg_bicubic_rows;
#endif
#ifndef BC_LEAF_BOUND_TEX
// The raw 4 x 4 footprint read by the last level-0 bound, for the patch of the same cell: slot
// y * 4 + x holds the (clamped) control point at cell + (x - 1, y - 1), so the patch reads its slots
// at fixed indices.
float bc_leaf_samples[16];
vec2 bc_leaf_cell=vec2(-1.0);
bool bc_leaf_ready=false;
#endif
// World height of the control point at world cell `logical` (clamped into the grid).
float bc_raw(vec2 logical,bool reuse){
  vec2 q=clamp(logical-bc_source_offset,vec2(0.0),bc_source_size-1.0);
  float raw;
#ifndef BC_LEAF_BOUND_TEX
  if(reuse){vec2 c=logical-bc_leaf_cell+1.0;raw=bc_leaf_samples[int(c.y)*4+int(c.x)];}
  else
#endif
  raw=texture2DLod(mipmap,(q+0.5)*mipmap_tex_inv_size,0.0).x;
  float h=raw*mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;
}
float bc_height(float raw){
  float h=raw*mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;
}
// Upper bound of the surface over the level-`lod` cell containing p: the largest control point whose
// basis reaches the cell (the patch lies in the convex hull of its control points).
float bc_bound(vec2 p,float lod){
  float s=exp2i(lod);
  vec2 cell=floor(p*(1.0/s))*s;
  float h=0.0;
  if(lod<0.5){
    BC_COUNT(1);
#ifdef BC_LEAF_BOUND_TEX
    h=pg_leaf_raw(cell);
#else
    // The 4 x 4 control points of the cell's patch, clamped into the grid: their hull holds the patch.
    bc_leaf_ready=true;
    bc_leaf_cell=cell;
    for(int j=0;j<16;j++){
      vec2 i=clamp(cell+vec2(float(j-(j/4)*4),float(j/4))-1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0);
      float raw=texture2DLod(mipmap,(i+0.5)*mipmap_tex_inv_size,0.0).x;
      bc_leaf_samples[j]=raw;
      h=max(h,raw);
    }
#endif
  }else{
    BC_COUNT(0);
#ifdef BC_PRECOMPUTED_BOUNDS
    if(pg_precomputed_bounds!=0){
#ifndef BC_LEAF_BOUND_TEX
      bc_leaf_ready=false;
#endif
      return bc_height(pg_bound_raw(cell,lod));
    }
#endif
    // At most 3 x 3 level texels cover cells cell - 1 .. cell + s + 1.
    vec2 lo=floor(clamp(cell-1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0)/s);
    vec2 hi=floor(clamp(cell+s+1.0-bc_source_offset,vec2(0.0),bc_source_size-1.0)/s);
    // Indices beyond hi repeat hi: the same maximum without divergent fetches.
    for(int j=0;j<9;j++){
      vec2 i=min(lo+vec2(float(j-(j/3)*3),float(j/3)),hi);
      h=max(h,texture2DLod(mipmap,(i*s+0.5)*mipmap_tex_inv_size,lod).x);
    }
  }
  return bc_height(h);
}
// Bezier control values of the uniform cubic B-spline segment with de Boor points p.
vec4 bc_to_bezier(vec4 p){
  return vec4((p.x+4.0*p.y+p.z)/6.0,(2.0*p.y+p.z)/3.0,(p.y+2.0*p.z)/3.0,(p.y+4.0*p.z+p.w)/6.0);
}
#ifdef BC_PATCH_GATHER
vec4 bc_gather_height(vec4 raw){
  vec4 h=raw*mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;
}
// The control rows of the patch at `cell` by four gathers of the current page, when the 4 x 4
// footprint lies inside the source and inside the page (no clamping needed).
bool bc_gather_rows(vec2 cell,out vec4 r[4]){
  vec2 q=cell-1.0-bc_source_offset;
  ivec2 local=ivec2(q)-pg_brick_core+64;
  if(q.x<0.0||q.y<0.0||q.x+3.0>bc_source_size.x-1.0||q.y+3.0>bc_source_size.y-1.0) return false;
  if(local.x<0||local.y<0||local.x>636||local.y>636) return false;
  float layer=float(pg_brick_layer);
  // Gather order: (x0,y1), (x1,y1), (x1,y0), (x0,y0).
  vec4 g00=textureGather(pg_low_height,vec3((vec2(local)+1.0)/640.0,layer));
  vec4 g10=textureGather(pg_low_height,vec3((vec2(local)+vec2(3.0,1.0))/640.0,layer));
  vec4 g01=textureGather(pg_low_height,vec3((vec2(local)+vec2(1.0,3.0))/640.0,layer));
  vec4 g11=textureGather(pg_low_height,vec3((vec2(local)+3.0)/640.0,layer));
  r[0]=bc_gather_height(vec4(g00.w,g00.z,g10.w,g10.z));
  r[1]=bc_gather_height(vec4(g00.x,g00.y,g10.x,g10.y));
  r[2]=bc_gather_height(vec4(g01.w,g01.z,g11.w,g11.z));
  r[3]=bc_gather_height(vec4(g01.x,g01.y,g11.x,g11.y));
  return true;
}
#endif
// The 16 Bezier control heights p[y*4+x] of the unit cell at `cell`.
void bc_patch(vec2 cell,out float p[16]){
  BC_COUNT(2);
#ifdef BC_LEAF_BOUND_TEX
  bool reuse=false;
#else
  bool reuse=bc_leaf_ready&&cell==bc_leaf_cell;
#endif
#ifdef BC_PATCH_GATHER
  vec4 g[4];
  bool gathered=bc_gather_rows(cell,g);
#endif
  vec4 rows[4];
  for(int y=0;y<4;y++){
    bool done=false;
#ifdef BC_ROW_CACHE
    ivec2 ri=ivec2(int(cell.x)-pg_brick_core.x,int(cell.y)+y-int(bc_source_offset.y)-pg_brick_core.y);
    if(ri.x>=0&&ri.y>=0&&ri.x<514&&ri.y<516){rows[y]=texelFetch(pg_bicubic_rows,ivec3(ri,pg_brick_layer),0);done=true;}
#endif
#ifdef BC_PATCH_GATHER
    if(!done&&gathered){rows[y]=bc_to_bezier(g[y]);done=true;}
#endif
#ifndef BC_LEAF_BOUND_TEX
    if(!done&&reuse){
      rows[y]=bc_to_bezier(vec4(bc_height(bc_leaf_samples[y*4]),bc_height(bc_leaf_samples[y*4+1]),
                                bc_height(bc_leaf_samples[y*4+2]),bc_height(bc_leaf_samples[y*4+3])));
      done=true;
    }
#endif
    if(!done){
      float ry=cell.y+float(y)-1.0;
      rows[y]=bc_to_bezier(vec4(bc_raw(vec2(cell.x-1.0,ry),false),bc_raw(vec2(cell.x,ry),false),
                                bc_raw(vec2(cell.x+1.0,ry),false),bc_raw(vec2(cell.x+2.0,ry),false)));
    }
  }
  for(int x=0;x<4;x++){
    vec4 col=bc_to_bezier(vec4(rows[0][x],rows[1][x],rows[2][x],rows[3][x]));
    p[x]=col.x;
    p[4+x]=col.y;
    p[8+x]=col.z;
    p[12+x]=col.w;
  }
}
vec4 bc_basis(float t){
  float s=1.0-t;
  return vec4(s*s*s,3.0*s*s*t,3.0*s*t*t,t*t*t);
}
vec4 bc_derivative(float t){
  float s=1.0-t;
  return vec4(-3.0*s*s,3.0*s*s-6.0*s*t,6.0*s*t-3.0*t*t,3.0*t*t);
}
// (height, dh/du, dh/dv) at uv, evaluated relative to p[5] to keep precision at large heights.
vec3 bc_value_gradient(float p[16],vec2 uv){
  float ref=p[5];
  vec4 bu=bc_basis(uv.x),bv=bc_basis(uv.y),du=bc_derivative(uv.x),dv=bc_derivative(uv.y);
  vec3 r=vec3(0.0);
  for(int y=0;y<4;y++){
    vec4 row=vec4(p[y*4],p[y*4+1],p[y*4+2],p[y*4+3])-ref;
    r+=vec3(bv[y]*dot(bu,row),bv[y]*dot(du,row),dv[y]*dot(bu,row));
  }
  return vec3(r.x+ref,r.y,r.z);
}
// Three-parameter de Casteljau evaluation of the cubic's blossom.
float bc_blossom(vec4 c,vec3 t){
  vec3 a=mix(c.xyz,c.yzw,t.x);
  vec2 b=mix(a.xy,a.yz,t.y);
  return mix(b.x,b.y,t.z);
}
// Bezier control values of the cubic c restricted to [a, b].
vec4 bc_restrict(vec4 c,float a,float b){
  return vec4(bc_blossom(c,vec3(a,a,a)),bc_blossom(c,vec3(a,a,b)),bc_blossom(c,vec3(a,b,b)),bc_blossom(c,vec3(b,b,b)));
}
// Bernstein coefficients over t in 0..1 of (surface height - ray height) along the ray from the
// cell-relative point a to b; the ray height goes from z0 to z1. Positive means inside the solid.
void bc_ray_polynomial(float p[16],vec2 a,vec2 b,float z0,float z1,out float c[7]){
  BC_COUNT(11);
  vec4 r[4];
  for(int y=0;y<4;y++) r[y]=bc_restrict(vec4(p[y*4],p[y*4+1],p[y*4+2],p[y*4+3]),a.x,b.x);
  vec4 q[4];
  for(int x=0;x<4;x++){
    vec4 col=bc_restrict(vec4(r[0][x],r[1][x],r[2][x],r[3][x]),a.y,b.y);
    q[0][x]=col.x;
    q[1][x]=col.y;
    q[2][x]=col.z;
    q[3][x]=col.w;
  }
  // Product of two cubics in t: coefficient k sums q[y][x] C(3,x) C(3,y) / C(6,k) over x + y = k.
  float dz=z1-z0;
  c[0]=q[0][0]-z0;
  c[1]=0.5*(q[0][1]+q[1][0])-(z0+dz*(1.0/6.0));
  c[2]=0.2*(q[0][2]+q[2][0])+0.6*q[1][1]-(z0+dz*(2.0/6.0));
  c[3]=0.05*(q[0][3]+q[3][0])+0.45*(q[1][2]+q[2][1])-(z0+dz*0.5);
  c[4]=0.2*(q[1][3]+q[3][1])+0.6*q[2][2]-(z0+dz*(4.0/6.0));
  c[5]=0.5*(q[2][3]+q[3][2])-(z0+dz*(5.0/6.0));
  c[6]=q[3][3]-(z0+dz);
}
// De Casteljau split at the midpoint; left[6] = right[0] is the value there.
void bc_split(float c[7],out float left[7],out float right[7]){
  float w[7]=c;
  left[0]=c[0];
  right[6]=c[6];
  for(int d=1;d<7;d++){
    for(int k=0;k<7-d;k++){w[k]=(w[k]+w[k+1])*0.5;}
    left[d]=w[0];
    right[6-d]=w[6-d];
  }
}
// Node test shared by every search: 0 reject (outside on the whole node), 1 answer (entry, contact
// or precision exhausted), 2 split.
int bc_node(float c[7],float lo,float hi,int depth){
  float low=c[0],high=c[0];
  for(int k=1;k<7;k++){low=min(low,c[k]);high=max(high,c[k]);}
  if(high<0.0) return 0;
  if(c[0]>0.0||(low==0.0&&high==0.0)) return 1;
  float mid=(lo+hi)*0.5;
  if(depth>=24||!(mid>lo&&mid<hi)) return 1;
  return 2;
}
// Exact 2^-depth from the exponent bits.
float bc_unit(int depth){return intBitsToFloat((127-depth)<<23);}
#if defined(BC_ROOT_DYADIC_KEYS)||defined(BC_ROOT_REBUILD_KEYS)
void bc_key_interval(int key,int depth,out float lo,out float hi){
  float u=bc_unit(depth);
  int index=key-(1<<depth);
  lo=float(index)*u;
  hi=float(index+1)*u;
}
#endif
#ifdef BC_ROOT_DYADIC_KEYS
int bc_key_depth(int key){return findMSB(key);}
#endif
// Pending nodes are kept as coefficients (0..3 in sa, 4..6 in sb.xyz) with their start (sb.w), end
// and depth (se), or with a dyadic key in place of start, end and depth.
#define BC_PUSH(top,w,lo) sa[top]=vec4(w[0],w[1],w[2],w[3]);sb[top]=vec4(w[4],w[5],w[6],lo)
#define BC_POP(top,w) w=float[7](sa[top].x,sa[top].y,sa[top].z,sa[top].w,sb[top].x,sb[top].y,sb[top].z)
// Left-first subdivision with a stack of pending nodes. With `any_root` it only answers whether a
// root exists and stops early once a midpoint lies strictly inside the solid.
bool bc_stack_search(float c[7],out float root,bool any_root){
  root=0.0;
  vec4 sa[25],sb[25];
#ifdef BC_ROOT_DYADIC_KEYS
  int sk[25];
  sk[0]=1;
#else
  vec2 se[25];
  se[0]=vec2(1.0,0.0);
#endif
  BC_PUSH(0,c,0.0);
  int top=1;
  while(top>0){
    top--;
    float w[7];
    BC_POP(top,w);
#ifdef BC_ROOT_DYADIC_KEYS
    int key=sk[top];
    int depth=bc_key_depth(key);
    float lo,hi;
    bc_key_interval(key,depth,lo,hi);
#else
    float lo=sb[top].w,hi=se[top].x;
    int depth=int(se[top].y);
#endif
    BC_COUNT(5);
    BC_DEPTH(depth);
    int verdict=bc_node(w,lo,hi,depth);
    if(verdict==0){
      BC_COUNT(6);
#ifdef BC_PROFILE_COUNTERS
      bc_profile_top_negative(depth);
#endif
    }else if(verdict==1){
      root=lo;
      return true;
    }else{
      BC_COUNT(15);
      float l[7],r[7];
      bc_split(w,l,r);
      if(any_root&&l[6]>0.0) return true;
      float mid=(lo+hi)*0.5;
      BC_PUSH(top,r,mid);
      BC_PUSH(top+1,l,lo);
#ifdef BC_ROOT_DYADIC_KEYS
      sk[top]=2*key+1;
      sk[top+1]=2*key;
#else
      se[top]=vec2(hi,float(depth+1));
      se[top+1]=vec2(mid,float(depth+1));
#endif
      top+=2;
    }
  }
  return false;
}
#if defined(BC_ROOT_STACK_LEFT_CONTINUE)&&!defined(BC_ROOT_REBUILD_KEYS)
// Only right children wait on the stack; the left child is searched at once.
bool bc_left_search(float c[7],out float root){
  root=0.0;
  vec4 sa[25],sb[25];
  vec2 se[25];
  int top=0;
  float w[7]=c;
  float lo=0.0,hi=1.0;
  int depth=0;
  while(true){
    BC_COUNT(5);
    BC_DEPTH(depth);
    int verdict=bc_node(w,lo,hi,depth);
    if(verdict==1){
      root=lo;
      return true;
    }
    if(verdict==0){
      BC_COUNT(6);
#ifdef BC_PROFILE_COUNTERS
      bc_profile_top_negative(depth);
#endif
      if(top==0) return false;
      top--;
      BC_POP(top,w);
      lo=sb[top].w;
      hi=se[top].x;
      depth=int(se[top].y);
    }else{
      BC_COUNT(15);
      float l[7],r[7];
      bc_split(w,l,r);
      float mid=(lo+hi)*0.5;
      BC_PUSH(top,r,mid);
      se[top]=vec2(hi,float(depth+1));
      top++;
      w=l;
      hi=mid;
      depth++;
    }
  }
  return false;
}
#endif
#ifdef BC_ROOT_REBUILD_KEYS
// Pending nodes are keys only (root 1, children 2k and 2k + 1); a resumed node's coefficients are
// rebuilt from c by replaying the midpoint splits along its key.
bool bc_rebuild_search(float c[7],out float root){
  root=0.0;
#ifndef BC_ROOT_STACKLESS_KEYS
  int sk[25];
  int top=0;
#endif
#ifdef BC_ROOT_RIGHT_CACHE
  float cached[7];
  int cached_key=0;
#endif
  float w[7]=c;
  int key=1;
  int depth=0;
  while(true){
    float lo,hi;
    bc_key_interval(key,depth,lo,hi);
    BC_COUNT(5);
    BC_DEPTH(depth);
    int verdict=bc_node(w,lo,hi,depth);
    if(verdict==1){
      root=lo;
      return true;
    }
    if(verdict==0){
      BC_COUNT(6);
#ifdef BC_PROFILE_COUNTERS
      bc_profile_top_negative(depth);
#endif
#ifdef BC_ROOT_STACKLESS_KEYS
      // The next pending node in left-first order: the right sibling of the nearest left ancestor.
      while(key>0&&(key&1)==1) key>>=1;
      if(key==0) return false;
      key|=1;
#else
      if(top==0) return false;
      top--;
      key=sk[top];
#endif
      BC_REBUILD_POP;
      depth=0;
      for(int probe=key;probe>1;probe>>=1) depth++;
#ifdef BC_ROOT_RIGHT_CACHE
      if(key==cached_key){
        BC_REBUILD_CACHE_HIT;
        w=cached;
      }else
#endif
      {
        w=c;
        for(int bit=depth-1;bit>=0;bit--){
          float l[7],r[7];
          bc_split(w,l,r);
          if(((key>>bit)&1)==0) w=l;
          else w=r;
          BC_REBUILD_REPLAY;
#ifdef BC_PROFILE_COUNTERS
          bc_profile_replay_splits++;
#endif
        }
      }
    }else{
      BC_COUNT(15);
      BC_REBUILD_SPLIT;
      float l[7],r[7];
      bc_split(w,l,r);
#ifdef BC_ROOT_RIGHT_CACHE
      cached=r;
      cached_key=2*key+1;
#endif
#ifndef BC_ROOT_STACKLESS_KEYS
      sk[top]=2*key+1;
      top++;
#endif
      w=l;
      key=2*key;
      depth++;
    }
  }
  return false;
}
#endif
bool bc_first_root_isolated(float c[7],out float root){
#ifdef BC_PROFILE_COUNTERS
  bc_profile_root_note(2);
#endif
  bool found;
#if defined(BC_ROOT_REBUILD_KEYS)
  found=bc_rebuild_search(c,root);
#elif defined(BC_ROOT_STACK_LEFT_CONTINUE)
  found=bc_left_search(c,root);
#else
  found=bc_stack_search(c,root,false);
#endif
#ifdef BC_PROFILE_COUNTERS
  if(found) bc_profile_root_note(8);
#endif
  return found;
}
// First parameter in 0..1 where the ray enters the solid (or touches it), if any.
bool bc_first_root(float c[7],out float root){
  root=0.0;
  BC_COUNT(3);
#ifdef BC_ROOT_NEGATIVE_PRECHECK
  float high=c[0];
  for(int k=1;k<7;k++) high=max(high,c[k]);
  if(high<0.0){
#ifdef BC_PROFILE_COUNTERS
    bc_profile_root_note(4);
#endif
    return false;
  }
#endif
  bool monotone=c[0]<0.0&&c[6]>0.0;
  for(int k=0;k<6;k++) monotone=monotone&&c[k+1]>=c[k];
  if(monotone){
    // One sign change: plain bisection on the midpoint value, at most 24 halvings (the width of the
    // dyadic interval counts them; a counted loop would be unrolled by the driver).
    BC_COUNT(4);
    float w[7]=c;
    float lo=0.0,hi=1.0;
    while(hi-lo>bc_unit(24)){
      float mid=(lo+hi)*0.5;
      if((w[0]==0.0&&w[6]==0.0)||!(mid>lo&&mid<hi)) break;
      float l[7],r[7];
      bc_split(w,l,r);
#ifdef BC_PROFILE_COUNTERS
      bc_profile_top_splits++;
#endif
      if(l[6]>=0.0){w=l;hi=mid;}
      else{w=r;lo=mid;}
    }
#ifdef BC_PROFILE_COUNTERS
    bc_profile_root_note(3);
#endif
    root=lo;
    return true;
  }
  return bc_first_root_isolated(c,root);
}
#if defined(BC_ANY_ROOT_EARLY)&&!defined(BC_ROOT_STACK_LEFT_CONTINUE)
// Whether the ray meets the solid at all (shadow rays).
bool bc_any_root(float c[7]){
#ifdef BC_PROFILE_COUNTERS
  bc_profile_root_note(2);
#endif
  float root;
  return bc_stack_search(c,root,true);
}
#endif
#ifdef BC_PROFILE_COUNTERS
bool bc_profile_first_root(float c[7],out float root,bool shadow){
  uint before=bc_profile_root_begin(shadow);
  bool found=bc_first_root(c,root);
  bc_profile_root_end(before);
  return found;
}
#if defined(BC_ANY_ROOT_EARLY)&&!defined(BC_ROOT_STACK_LEFT_CONTINUE)
bool bc_profile_any_root(float c[7]){
  uint before=bc_profile_root_begin(true);
  bool found=bc_any_root(c);
  bc_profile_root_end(before);
  return found;
}
#endif
#define BC_FIRST_ROOT(c,t,shadow) bc_profile_first_root(c,t,shadow)
#define BC_ANY_ROOT(c) bc_profile_any_root(c)
#else
#define BC_FIRST_ROOT(c,t,shadow) bc_first_root(c,t)
#define BC_ANY_ROOT(c) bc_any_root(c)
#endif
// Nearest entry of the ray into the solid of the unit cell `cell` within `interval`. The first MIN
// of every ray is skipped, which suppresses self-contact of secondary rays.
bool bc_intersection(vec3 o,vec3 dir,vec2 interval,vec2 cell,out float distance,out vec3 normal){
  BC_COUNT(8);
  distance=0.0;
  normal=UNIT_Z;
  interval.x=max(interval.x,MIN);
  if(interval.x>=interval.y) return false;
  float p[16];
  bc_patch(cell,p);
  vec2 a=o.xy+dir.xy*interval.x;
  vec2 b=o.xy+dir.xy*interval.y;
  if(dir.x==0.0&&dir.y==0.0){
    BC_COUNT(10);
    vec3 v=bc_value_gradient(p,clamp(a-cell,0.0,1.0));
    float t=dir.z*interval.x<v.x-o.z?interval.x:(v.x-o.z)/dir.z;
    if(!(t>=interval.x&&t<=interval.y)) return false;
    distance=t;
    normal=normalize(vec3(-v.y,-v.z,1.0));
    return true;
  }
  // Heights relative to the ray origin: o.z + dir.z * MIN can round back to o.z at large altitude.
  for(int k=0;k<16;k++) p[k]-=o.z;
  float c[7];
  bc_ray_polynomial(p,clamp(a-cell,0.0,1.0),clamp(b-cell,0.0,1.0),dir.z*interval.x,dir.z*interval.y,c);
#ifdef BC_PROFILE_COUNTERS
  bc_profile_task(false);
#endif
  float root;
  if(!BC_FIRST_ROOT(c,root,false)) return false;
  distance=interval.x+(interval.y-interval.x)*root;
  vec3 v=bc_value_gradient(p,clamp(o.xy+dir.xy*distance-cell,0.0,1.0));
  normal=normalize(vec3(-v.y,-v.z,1.0));
  return true;
}
bool ray_vs_prim(vec3 o,vec3 dir,inout vec2 e,inout vec3 n,vec2 cell,vec4 h,float scale,inout vec3 target){
  float distance;
  vec3 normal;
  if(!bc_intersection(o,dir,e,cell,distance,normal)) return false;
  e.x=distance;
  n=normal;
  target=o+dir*distance;
  return true;
}
// 0 when the patch blocks the segment e, 1 when it leaves it clear.
float ray_vs_prim_shadow(vec3 o,vec3 dir,vec2 e,vec2 cell,vec4 h,float scale){
  BC_COUNT(9);
  e.x=max(e.x,MIN);
  if(e.x>=e.y) return 1.0;
  float p[16];
  bc_patch(cell,p);
  vec2 a=o.xy+dir.xy*e.x;
  vec2 b=o.xy+dir.xy*e.y;
  if(dir.x==0.0&&dir.y==0.0){
    BC_COUNT(10);
    float v=bc_value_gradient(p,clamp(a-cell,0.0,1.0)).x;
    float t=dir.z*e.x<v-o.z?e.x:(v-o.z)/dir.z;
    return t>=e.x&&t<=e.y?0.0:1.0;
  }
  for(int k=0;k<16;k++) p[k]-=o.z;
  float c[7];
  bc_ray_polynomial(p,clamp(a-cell,0.0,1.0),clamp(b-cell,0.0,1.0),dir.z*e.x,dir.z*e.y,c);
#ifdef BC_PROFILE_COUNTERS
  bc_profile_task(true);
#endif
  // A strictly solid end proves occlusion by continuity; an all-negative polynomial proves clearance.
  if(c[0]>0.0||c[6]>0.0){
    BC_COUNT(12);
#ifdef BC_PROFILE_COUNTERS
    bc_profile_shadow_fast(6);
#endif
    return 0.0;
  }
  float high=c[0];
  for(int k=1;k<7;k++) high=max(high,c[k]);
  if(high<0.0){
    BC_COUNT(13);
#ifdef BC_PROFILE_COUNTERS
    bc_profile_shadow_fast(7);
#endif
    return 1.0;
  }
#if defined(BC_ANY_ROOT_EARLY)&&!defined(BC_ROOT_STACK_LEFT_CONTINUE)
  return BC_ANY_ROOT(c)?0.0:1.0;
#else
  float root;
  return BC_FIRST_ROOT(c,root,true)?0.0:1.0;
#endif
}
